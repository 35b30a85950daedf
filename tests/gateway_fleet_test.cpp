// Gateways as nodes of one fleet, their names held in a real etcd: a name
// online on one node is refused on the others, a race for one name has one
// winner, a node's names are freed when it stops or dies, and a node that
// loses its name store ends its tunnels rather than share a name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <regex>
#include <thread>

#include "support/http.hpp"
#include "support/local_etcd.hpp"
#include "support/local_gateway.hpp"
#include "support/private_network.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;

// Bounds the waits for an answer, a close or a log line. The waits that measure the lease are
// built from leaseTtl instead and are not stretched by scaled().
const auto patience = scaled(std::chrono::seconds(10));
// Short, so that a dead node's names free soon; etcd's shortest.
constexpr int leaseTtl = 2;

// Compared with the whole line a node sends, quotes and newline included, so a change of wording
// in the gateway has to be made here too.
std::string takenLine(const std::string& name) { return "ERROR subdomain \"" + name + "\" is already in use\n"; }

// Differs from takenLine, so a test can tell a node that cannot ask its store from one that found
// the name held elsewhere.
const std::string storeLine =
    "ERROR the gateway cannot reach its name store, so it cannot put tunnels online; try again later\n";

// A REGISTER for `name`; the gateway's answer, with the connection kept in
// `control` (a refusal leaves it closed by the gateway).
std::string registerName(int controlPort, const std::string& name, OwnedFd& control)
{
    // Replaces whatever connection the caller had in `control`, so one variable can serve several
    // registrations in a row.
    control = OwnedFd(connectLoopback(controlPort));
    sendAll(control.fd, "REGISTER " + name + "\n");
    // Takes one line and leaves the connection open: a registration that has to be approved gets
    // its second line over the same one.
    return readLineFd(control.fd, patience);
}

// Asks for `name` until it is granted or `limit` passes; the connection of
// the tunnel online, or none.
OwnedFd registerWhenFree(int controlPort, const std::string& name, std::chrono::milliseconds limit)
{
    // Set once for all attempts, so the pauses and slow answers count against `limit` too.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Declared inside the loop so that each refused connection is dropped before the next
        // attempt. The granted one moves out to the caller, and the name stays held only while the
        // caller keeps it.
        OwnedFd control;
        if (registerName(controlPort, name, control) == "SUCCESS " + name + "\n") return control;
        // Checked after the attempt, so even a limit of zero asks once. The last attempt may end
        // past the limit, by as long as its answer takes.
        if (std::chrono::steady_clock::now() >= deadline) return OwnedFd();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Two nodes on one etcd. GoogleTest builds the fixture anew for each test, so a name left online
// by one test cannot disturb the next.
class Fleet : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(etcdPath.c_str(), X_OK) != 0) {
            const std::string missing = etcdPath + " is missing (scripts/setup --tests installs etcd-server)";
            // In CI a missing etcd is a failure, since a skip would let the whole suite go unrun
            // unnoticed. Both macros return from SetUp, so no node is started without a store.
            if (underCi()) FAIL() << missing << " (CI=true)";
            GTEST_SKIP() << missing;
        }
        startLocalEtcd(etcd);
        // Ends the setup here, because the nodes below need the store's port.
        ASSERT_GT(etcd.clientPort, 0) << etcd.process.err;
        nodes[0] = startNode("node-1");
        nodes[1] = startNode("node-2");
    }

    void TearDown() override
    {
        // TearDown runs even after SetUp skipped or failed, when some nodes may have no process;
        // the pid check passes over those.
        for (auto& node : nodes)
            if (node.process.pid > 0) stopProgram(node.process);
        if (third.process.pid > 0) stopProgram(third.process);
    }

    LocalGateway startNode(const std::string& name, const std::vector<std::string>& more = {})
    {
        LocalGateway node = startFleetNode(etcd, name, leaseTtl, more);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A node
        // that did not start is recorded as a failure, but the caller goes on with it.
        EXPECT_GT(node.controlPort, 0) << node.process.err;
        return node;
    }

    LocalEtcd etcd;
    // Started without -tokens, so a REGISTER here is granted or refused at once, with no approval
    // in between.
    LocalGateway nodes[2];
    LocalGateway third;  // for a test that needs one more, stopped even when it fails
};

TEST_F(Fleet, NameOnlineOnOneNodeIsRefusedOnTheOtherUntilItsClientLeaves)
{
    OwnedFd first;
    // `first` has to stay open until the reset below: the open connection is what keeps the name
    // taken.
    ASSERT_EQ(registerName(nodes[0].controlPort, "shared", first), "SUCCESS shared\n");
    OwnedFd second;
    EXPECT_EQ(registerName(nodes[1].controlPort, "shared", second), takenLine("shared"));
    // The refusal must be the last thing sent: nothing may follow the line, and the node itself
    // must close.
    const Drained refused = readUntilClose(second.fd, patience);
    EXPECT_TRUE(refused.eof);
    EXPECT_EQ(refused.bytes, "");
    first.reset();
    // Asks repeatedly because reset() only closes the client's end and does not wait for the first
    // node to give the name up.
    EXPECT_TRUE(registerWhenFree(nodes[1].controlPort, "shared", patience));
}

TEST_F(Fleet, OneNameAskedOnBothNodesAtOnceIsGrantedOnce)
{
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        // A fresh name for each round, so no round depends on how soon the previous winner's name
        // is freed.
        const std::string name = "race" + std::to_string(round);
        OwnedFd controls[2];
        // Both connections stand before either REGISTER is sent, which brings the two requests as
        // close together as one thread can.
        for (int i = 0; i < 2; ++i) controls[i] = OwnedFd(connectLoopback(nodes[i].controlPort));
        for (auto& control : controls) sendAll(control.fd, "REGISTER " + name + "\n");
        int granted = 0;
        for (auto& control : controls) {
            const std::string line = readLineFd(control.fd, patience);
            if (line == "SUCCESS " + name + "\n") ++granted;
            else EXPECT_EQ(line, takenLine(name)) << "round " << round;
        }
        // Two grants would be a shared name; none would mean that both nodes refused a free one.
        // The first bad round ends the test.
        ASSERT_EQ(granted, 1) << "round " << round;
    }
}

TEST_F(Fleet, NamesOfANodeKilledOutrightAreFreeWithinTheLease)
{
    OwnedFd control;
    ASSERT_EQ(registerName(nodes[0].controlPort, "orphan", control), "SUCCESS orphan\n");
    OwnedFd refused;
    // Shows that the second node respects the claim while its owner lives, so the grant below can
    // be put down to the owner's death.
    ASSERT_EQ(registerName(nodes[1].controlPort, "orphan", refused), takenLine("orphan"));
    stopProgram(nodes[0].process);  // SIGKILL
    // With a TTL of 2 the name has 3 seconds to come free: the lease itself and one second of
    // slack.
    EXPECT_TRUE(registerWhenFree(nodes[1].controlPort, "orphan", std::chrono::seconds(leaseTtl + 1)));
}

TEST_F(Fleet, NamesOfANodeAskedToStopAreFreeAtOnce)
{
    OwnedFd control;
    ASSERT_EQ(registerName(nodes[0].controlPort, "leaving", control), "SUCCESS leaving\n");
    ::kill(nodes[0].process.pid, SIGTERM);
    // The second node is asked only after the first has exited, since the name need not be free
    // while it is still draining.
    waitForExit(nodes[0].process, patience);
    EXPECT_EQ(nodes[0].process.status, 0);  // drained: its tunnel ended, nothing else was open
    EXPECT_NE(nodes[0].process.err.find("its lease is revoked and its names are free"), std::string::npos)
        << nodes[0].process.err;
    OwnedFd taken;
    // One attempt without a retry: polling would also pass if the name came free only when the
    // lease ran out.
    EXPECT_EQ(registerName(nodes[1].controlPort, "leaving", taken), "SUCCESS leaving\n");
}

// Approves the registration waiting for approval on `node` as the
// developer does on its page; the page's status.
int approve(const LocalGateway& node, const std::string& session, const std::string& token)
{
    const std::string host = "localhost:" + std::to_string(node.webPort);
    const Response page = httpExchange(node.webPort, get("/developer-tunnels/auth?session=" + session, host));
    std::smatch secret;
    // The decision must carry the secret from the page that was served. Without one the result is
    // 0, which equals no status a test expects.
    if (!std::regex_search(page.body, secret, std::regex("name=\"secret\" value=\"([0-9a-f]{32})\""))) return 0;
    // The values go into the form unescaped, so a token passed in must hold no character such as
    // '&' or '%' that has a meaning there.
    const std::string form =
        "session=" + session + "&secret=" + secret[1].str() + "&token=" + token + "&decision=approve";
    return httpExchange(node.webPort, post("/developer-tunnels/auth", form, host)).status;
}

// A registration that waited for approval claims its name in the store
// when approved: refused when another node has it online, online otherwise
// (and then refused on the other node).
TEST_F(Fleet, ApprovalClaimsTheNameInTheStore)
{
    // Has -tokens, so its registrations wait for approval, while the two nodes of the fixture
    // still grant at once.
    third = startNode("node-3", {"-tokens", "tvt_fleet"});
    const LocalGateway& guarded = third;
    OwnedFd elsewhere;
    ASSERT_EQ(registerName(nodes[1].controlPort, "taken-app", elsewhere), "SUCCESS taken-app\n");
    struct Case {
        std::string name;
        std::string answer;
        int pageStatus;  // the page says whether the tunnel went online
    };
    OwnedFd waiting;  // the last one stays online
    for (const Case& c :
         {Case{"taken-app", takenLine("taken-app"), 409}, Case{"free-app", "SUCCESS free-app\n", 200}}) {
        // Even the name already online on node 2 gets PENDING_AUTH here; its refusal comes only
        // with the approval.
        const std::string pending = registerName(guarded.controlPort, c.name, waiting);
        ASSERT_EQ(pending.rfind("PENDING_AUTH ", 0), 0u) << pending;
        // The session id names the node that holds it.
        EXPECT_EQ(pending.substr(45), ".node-3\n");
        // "PENDING_AUTH " is 13 characters, the hex digits 32 and ".node-3" 7, so the id is the 39
        // characters from 13 to 51, without the newline at 52. A node name of another length would
        // change the 7.
        EXPECT_EQ(approve(guarded, pending.substr(13, 32 + 7), "tvt_fleet"), c.pageStatus) << c.name;
        EXPECT_EQ(readLineFd(waiting.fd, patience), c.answer);
    }
    OwnedFd refused;
    // `waiting` still holds free-app on node 3, so a refusal on node 2 shows that the approved
    // claim reached the shared store.
    EXPECT_EQ(registerName(nodes[1].controlPort, "free-app", refused), takenLine("free-app"));
}

// Every node's view of `name`: at most one may hold it.
int holders(LocalGateway (&nodes)[2], const std::string& name, OwnedFd (&controls)[2])
{
    // The connections are the caller's, so a tunnel granted here stays online after the return.
    int granted = 0;
    for (int i = 0; i < 2; ++i) controls[i] = OwnedFd(connectLoopback(nodes[i].controlPort));
    for (auto& control : controls) sendAll(control.fd, "REGISTER " + name + "\n");
    // Each comparison adds 1 or 0. A line that is not the grant, be it a taken name or a store
    // error, counts as 0.
    for (auto& control : controls) granted += readLineFd(control.fd, patience) == "SUCCESS " + name + "\n";
    return granted;
}

TEST_F(Fleet, NodeThatLosesItsStoreEndsItsTunnelsAndRefusesUntilItIsBack)
{
    OwnedFd online;
    ASSERT_EQ(registerName(nodes[0].controlPort, "held", online), "SUCCESS held\n");
    // A stopped etcd keeps its sockets open but answers nothing, so the nodes meet silence rather
    // than a refused connection.
    ASSERT_EQ(::kill(etcd.process.pid, SIGSTOP), 0);
    // The lease runs out unrenewed: the node ends the tunnel itself.
    const Drained ended = readUntilClose(online.fd, std::chrono::seconds(leaseTtl + 5));
    // The wait above is 7 seconds, the TTL of 2 and 5 more. Without this check, a tunnel still
    // open at its end would also have read nothing.
    EXPECT_TRUE(ended.eof);
    EXPECT_EQ(ended.bytes, "");
    EXPECT_TRUE(waitForOutput(nodes[0].process, "Tunnel held ended: the node lost its lease", patience, true))
        << nodes[0].process.err;
    for (auto& node : nodes) {
        OwnedFd refused;
        // The answer must be storeLine and not takenLine: with no store to ask, neither node can
        // say whether the name is held.
        EXPECT_EQ(registerName(node.controlPort, "held", refused), storeLine);
    }
    ASSERT_EQ(::kill(etcd.process.pid, SIGCONT), 0);
    // Polls with a name not used before, so a refusal can only come from the store or the node's
    // lease, not from an old claim.
    OwnedFd back = registerWhenFree(nodes[1].controlPort, "again", std::chrono::seconds(15));
    EXPECT_TRUE(back) << nodes[1].process.err;
    OwnedFd controls[2];
    // None is allowed as well as one, since the first node may not have recovered yet; what must
    // not happen is two.
    EXPECT_LE(holders(nodes, "held", controls), 1);
    // The first node is waited for on its own, because the second being back says nothing about
    // it.
    EXPECT_TRUE(registerWhenFree(nodes[0].controlPort, "after", std::chrono::seconds(15))) << nodes[0].process.err;
}

// ---------------------------------------------------------------------------
// The fleet's options, refused before the gateway starts.

struct RefusedOptions {
    std::string name;
    std::vector<std::string> options;
    // Includes the newline, as the comparison in the test does.
    std::string firstErrLine;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const RefusedOptions& c, std::ostream* out) { *out << c.name; }

class FleetOptionsRefused : public ::testing::TestWithParam<RefusedOptions> {};

TEST_P(FleetOptionsRefused, GatewayDoesNotStart)
{
    const RefusedOptions& c = GetParam();
    // Port 0 lets the system choose, so a busy port cannot be the reason why the gateway does not
    // start.
    std::vector<std::string> args{"-control", "0", "-web", "0", "-public", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult run = runProgram(GATEWAY_BINARY, args, patience, "tarvelune-gateway");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Only the first line counts; what follows it is free to change. With no newline at all, npos
    // + 1 wraps to 0 and the text compared is empty, which matches no case.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.firstErrLine);
}

// No etcd is started for these cases; the address only has to be well formed.
const std::string etcdUrl = "http://127.0.0.1:2379";

// A regular file whose secret is one character short.
std::string shortSecretFile()
{
    // Made once and remembered: the table calls this for the option and again for the expected
    // message, and each mkstemp would give another name.
    static const std::string path = [] {
        // An array and not a literal, because mkstemp writes the chosen name over the X's.
        char name[] = "/tmp/fleet-secret-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) {
            const std::string secret(31, 's');
            if (::write(fd, secret.data(), secret.size()) < 0) ::unlink(name);
            ::close(fd);
        }
        return std::string(name);
    }();
    return path;
}

// Some rows also pin which check comes first: /dev/null as the secret file is reported as no
// regular file only when -etcd is there, and otherwise the missing -etcd is named. In
// SecondEndpointBad the message quotes the whole list but gives the one bad endpoint as the
// reason.
INSTANTIATE_TEST_SUITE_P(
    Gateway, FleetOptionsRefused,
    ::testing::Values(
        RefusedOptions{"EtcdWithoutNode", {"-etcd", etcdUrl},
                       "-etcd needs -node: each node of a fleet has a name of its own\n"},
        RefusedOptions{"NodeWithoutEtcd", {"-node", "a"}, "-node needs -etcd\n"},
        RefusedOptions{"PeerWithoutEtcd", {"-peer", "127.0.0.1:9000"}, "-peer needs -etcd\n"},
        RefusedOptions{"SecretWithoutEtcd", {"-fleet-secret-file", "/dev/null"}, "-fleet-secret-file needs -etcd\n"},
        RefusedOptions{"PeerWithoutSecret", {"-etcd", etcdUrl, "-node", "a", "-peer", "127.0.0.1:9000"},
                       "-peer needs -fleet-secret-file: the peer port serves only nodes that prove they know the "
                       "fleet's secret\n"},
        RefusedOptions{"SecretTooShort", {"-etcd", etcdUrl, "-node", "a", "-fleet-secret-file", shortSecretFile()},
                       "invalid value \"" + shortSecretFile() + "\" for flag -fleet-secret-file: the secret in it is "
                       "shorter than 32 characters (openssl rand -hex 32 makes one)\n"},
        RefusedOptions{"SecretNotAFile", {"-etcd", etcdUrl, "-node", "a", "-fleet-secret-file", "/dev/null"},
                       "invalid value \"/dev/null\" for flag -fleet-secret-file: not a regular file\n"},
        RefusedOptions{"SecretMissing", {"-etcd", etcdUrl, "-node", "a", "-fleet-secret-file", "/nonexistent/secret"},
                       "invalid value \"/nonexistent/secret\" for flag -fleet-secret-file: "
                       "No such file or directory\n"},
        RefusedOptions{"LeaseTtlWithoutEtcd", {"-lease-ttl", "5"}, "-lease-ttl needs -etcd\n"},
        RefusedOptions{"Https", {"-etcd", "https://127.0.0.1:2379", "-node", "a"},
                       "invalid value \"https://127.0.0.1:2379\" for flag -etcd: https to etcd is not supported yet: "
                       "https://127.0.0.1:2379\n"},
        RefusedOptions{"HostName", {"-etcd", "http://localhost:2379", "-node", "a"},
                       "invalid value \"http://localhost:2379\" for flag -etcd: not a numeric IP address: localhost\n"},
        RefusedOptions{"NoPort", {"-etcd", "http://127.0.0.1", "-node", "a"},
                       "invalid value \"http://127.0.0.1\" for flag -etcd: not http://ADDRESS:PORT: http://127.0.0.1\n"},
        RefusedOptions{"SecondEndpointBad", {"-etcd", etcdUrl + ",127.0.0.2:2379", "-node", "a"},
                       "invalid value \"" + etcdUrl + ",127.0.0.2:2379\" for flag -etcd: not http://ADDRESS:PORT: "
                       "127.0.0.2:2379\n"},
        RefusedOptions{"NodeWithSpace", {"-etcd", etcdUrl, "-node", "a b"},
                       "invalid value \"a b\" for flag -node: not 1 to 63 letters, digits, '-', '_' or '.'\n"},
        RefusedOptions{"PeerWithoutPort", {"-etcd", etcdUrl, "-node", "a", "-peer", "10.0.0.1"},
                       "invalid value \"10.0.0.1\" for flag -peer: missing port in address\n"},
        RefusedOptions{"LeaseTtlTooShort", {"-etcd", etcdUrl, "-node", "a", "-lease-ttl", "1"},
                       "invalid value \"1\" for flag -lease-ttl: not a whole number of seconds from 2 to 3600\n"},
        RefusedOptions{"LeaseTtlNotANumber", {"-etcd", etcdUrl, "-node", "a", "-lease-ttl", "10s"},
                       "invalid value \"10s\" for flag -lease-ttl: not a whole number of seconds from 2 to 3600\n"}),
    CaseName());

}  // namespace
