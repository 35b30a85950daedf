// The gateway's drain on SIGTERM or SIGINT: every listener refuses new
// connections at once, the tunnels here end and their clients are told,
// the connections still open finish (a visitor carried to a tunnel on
// another node of a fleet gets its whole answer) and the gateway exits
// with status 0 once none is open, or at -drain-timeout; a second signal
// ends it at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/local_etcd.hpp"
#include "support/local_gateway.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"
#include "support/visitors.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);

// Logged once the listeners are closed, the tunnels ended and a node has
// left its fleet: from then on only the connections open before count.
const std::string waitingLine = "Draining: waiting up to ";
const std::string drainedLine = "Drained: no connection is open; the gateway exits\n";

// What connect(2) to 127.0.0.1:`port` failed with; 0 when it connected.
int connectError(int port)
{
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
}

std::string request(const std::string& name, int port)
{
    return "GET /slow HTTP/1.1\r\nHost: " + name + ".localhost:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n";
}

// An answer in two parts: the tenant sends the head and the first half,
// then, while the gateway drains, the rest.
const std::string answerStart = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello";
const std::string answerEnd = "world";

// A connection to `port` that has sent `start` and is held open by the
// gateway, accepted (its descriptor is open there) before the test goes on.
OwnedFd acceptedConnection(const LocalGateway& gateway, int port, const std::string& start)
{
    const int before = descriptorCount(gateway.process.pid);
    OwnedFd connection(connectLoopback(port));
    if (!start.empty()) sendAll(connection.fd, start);
    EXPECT_EQ(awaitDescriptors(gateway.process.pid, before + 1, patience), before + 1);
    return connection;
}

// A visitor that has sent part of a request head.
OwnedFd unfinishedVisitor(const LocalGateway& gateway)
{
    return acceptedConnection(gateway, gateway.publicPort, "GET / HTTP/1.1\r\n");
}

// Stops the gateways a test started, whichever way it ended.
struct Started {
    std::vector<LocalGateway*> gateways;
    ~Started()
    {
        for (LocalGateway* gateway : gateways) stopProgram(gateway->process);
    }
};

// Whether each of `lines` is in `log`, each after the one before.
bool inOrder(const std::string& log, const std::vector<std::string>& lines)
{
    std::size_t at = 0;
    for (const std::string& line : lines) {
        at = log.find(line, at);
        if (at == std::string::npos) return false;
        at += line.size();
    }
    return true;
}

bool logged(const LocalGateway& gateway, const std::string& line)
{
    return maskLogTimes(gateway.process.err).find(line) != std::string::npos;
}

// A lone gateway with every listener, https included, on two loops so
// that each port's socket has a copy on the second loop too, with a tunnel that has an answer under way and a
// registration waiting for approval. Both are this gateway's own, so the
// drain ends them (the tunnel's bridge is reset); what the drain must do
// is refuse every port at once, close both control connections, and exit 0
// once nothing is left open, long before its timeout.
TEST(GatewayDrain, EveryPortRefusesTheTunnelsEndAndTheGatewayExitsOnceNothingIsOpen)
{
    const ExampleTls& tls = exampleTls();
    ASSERT_EQ(tls.problem, "");
    LocalGateway gateway = startLocalGateway({"-drain-timeout", "600s", "-threads", "2", "-admin", "127.0.0.1:0",
                                              "-tokens", "tvt_drain", "-domain", exampleDomain, "-https", "0",
                                              "-tls-cert", tls.served.certificate, "-tls-key", tls.served.key});
    Started started{{&gateway}};
    ASSERT_GT(gateway.publicPort, 0) << gateway.process.err;
    const int adminPort = loggedPort(gateway.process.err, "Admin listener: http://127\\.0\\.0\\.1:");
    const int httpsPort = loggedPort(gateway.process.err, "HTTPS: https://NAME\\.example\\.test:");
    ASSERT_GT(adminPort, 0) << gateway.process.err;
    ASSERT_GT(httpsPort, 0) << gateway.process.err;
    OwnedFd control(connectLoopback(gateway.controlPort));
    sendAll(control.fd, "REGISTER slow token=tvt_drain\n");
    ASSERT_EQ(readLineFd(control.fd, patience), "SUCCESS slow\n");
    OwnedFd pending(connectLoopback(gateway.controlPort));
    sendAll(pending.fd, "REGISTER pending\n");
    ASSERT_EQ(readLineFd(pending.fd, patience).rfind("PENDING_AUTH ", 0), 0u);
    OwnedFd visitor(connectLoopback(gateway.publicPort));
    sendAll(visitor.fd, request("slow", gateway.publicPort));
    OwnedFd data = acceptAnnounced(gateway.controlPort, control.fd);
    const std::string forwarded = withForwardedHeaders(request("slow", gateway.publicPort));
    ASSERT_EQ(readExactly(data.fd, forwarded.size(), patience), forwarded);
    sendAll(data.fd, answerStart);
    ASSERT_EQ(readExactly(visitor.fd, answerStart.size(), patience), answerStart);

    ASSERT_EQ(::kill(gateway.process.pid, SIGTERM), 0);
    ASSERT_TRUE(waitForOutput(gateway.process, waitingLine, patience, true)) << gateway.process.err;
    struct Port {
        const char* name;
        int port;
    };
    for (const Port& port : {Port{"public", gateway.publicPort}, Port{"https", httpsPort},
                             Port{"control", gateway.controlPort}, Port{"approval page", gateway.webPort},
                             Port{"admin", adminPort}}) {
        EXPECT_EQ(connectError(port.port), ECONNREFUSED) << port.name;
    }
    for (OwnedFd* ended : {&control, &pending}) {
        const Drained told = readUntilClose(ended->fd, patience);
        EXPECT_TRUE(told.eof);
        EXPECT_EQ(told.bytes, "");
    }
    // The bridge is reset, never ended in order: a visitor must not take
    // the half answer for a whole one.
    const Drained cut = readUntilClose(visitor.fd, patience);
    EXPECT_FALSE(cut.eof);
    EXPECT_FALSE(cut.timedOut);
    EXPECT_EQ(cut.bytes, "");

    waitForExit(gateway.process, patience);
    EXPECT_EQ(gateway.process.status, 0) << gateway.process.err;
    const std::string log = maskLogTimes(gateway.process.err);
    // The tunnels' own loops log their disconnects among these.
    EXPECT_TRUE(inOrder(log, {"<time> Draining on SIGTERM: every listener is closed, so new connections are refused; "
                              "a second SIGTERM or SIGINT exits at once\n",
                              "<time> Tunnel slow ended: the gateway is draining\n",
                              "<time> Tunnel pending: its registration waiting for approval ended: the gateway is "
                              "draining\n",
                              "<time> Draining: 2 tunnels of this gateway ended and their clients were told\n",
                              drainedLine}))
        << log;
}

// SIGTERM and SIGINT alike start the drain; the same signal again, while a
// connection keeps the drain waiting, ends the gateway at once, as that
// signal ends a process.
struct SignalCase {
    const char* name;
    int signal;
    const char* signalName;
};

class DrainSecondSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(DrainSecondSignal, EndsTheDrainAtOnce)
{
    const SignalCase& c = GetParam();
    LocalGateway gateway = startLocalGateway({"-drain-timeout", "600s"});
    Started started{{&gateway}};
    ASSERT_GT(gateway.publicPort, 0) << gateway.process.err;
    OwnedFd visitor = unfinishedVisitor(gateway);

    ASSERT_EQ(::kill(gateway.process.pid, c.signal), 0);
    ASSERT_TRUE(waitForOutput(gateway.process,
                              waitingLine + "600s for 1 connection (1 public) still open to finish\n", patience,
                              true))
        << gateway.process.err;
    EXPECT_FALSE(gateway.process.exited);
    EXPECT_TRUE(logged(gateway, std::string("Draining on ") + c.signalName + ": every listener is closed"))
        << gateway.process.err;

    ASSERT_EQ(::kill(gateway.process.pid, c.signal), 0);
    waitForExit(gateway.process, patience);
    EXPECT_TRUE(gateway.process.exited);
    EXPECT_EQ(gateway.process.status, -1) << gateway.process.err;  // ended by the signal
    EXPECT_TRUE(logged(gateway, std::string("<time> Draining: a second ") + c.signalName +
                                    ", so the gateway exits at once with 1 connection still open\n"))
        << gateway.process.err;
    EXPECT_FALSE(logged(gateway, "Drained"));
}

INSTANTIATE_TEST_SUITE_P(Gateway, DrainSecondSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, "SIGTERM"},
                                           SignalCase{"SIGINT", SIGINT, "SIGINT"}),
                         CaseName{});

// A control connection accepted before the drain whose registration
// comes after it is refused, whether it would go online at once or wait
// for approval: no tunnel is put online to be cut at the drain's timeout.
struct LateCase {
    const char* name;
    std::vector<std::string> options;
    bool fleet = false;  // a node of a fleet, which claims the name in its store
};

// Skips without etcd, except under CI=true.
#define NEED_ETCD()                                                                                 \
    do {                                                                                            \
        if (::access(etcdPath.c_str(), X_OK) != 0) {                                                \
            const std::string missing = etcdPath + " is missing (scripts/setup --tests installs etcd-server)"; \
            if (underCi()) FAIL() << missing << " (CI=true)";                                       \
            GTEST_SKIP() << missing;                                                                \
        }                                                                                           \
    } while (false)

class DrainLateRegistration : public ::testing::TestWithParam<LateCase> {};

TEST_P(DrainLateRegistration, IsRefusedAndTheDrainEnds)
{
    std::vector<std::string> options{"-drain-timeout", "600s"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    LocalEtcd etcd;
    if (GetParam().fleet) {
        NEED_ETCD();
        startLocalEtcd(etcd);
        ASSERT_GT(etcd.clientPort, 0) << etcd.process.err;
    }
    LocalGateway gateway =
        GetParam().fleet ? startFleetNode(etcd, "node-1", 2, options) : startLocalGateway(options);
    Started started{{&gateway}};
    ASSERT_GT(gateway.controlPort, 0) << gateway.process.err;
    OwnedFd control = acceptedConnection(gateway, gateway.controlPort, "");

    ASSERT_EQ(::kill(gateway.process.pid, SIGTERM), 0);
    ASSERT_TRUE(waitForOutput(gateway.process, waitingLine + "600s for 1 connection (1 control) still open to finish\n",
                              patience, true))
        << gateway.process.err;
    sendAll(control.fd, "REGISTER late\n");
    const Drained refused = readUntilClose(control.fd, patience);
    EXPECT_TRUE(refused.eof);
    EXPECT_EQ(refused.bytes, "ERROR the gateway is shutting down; try again later\n");
    waitForExit(gateway.process, patience);
    EXPECT_EQ(gateway.process.status, 0) << gateway.process.err;
    EXPECT_TRUE(logged(gateway, drainedLine)) << gateway.process.err;
}

INSTANTIATE_TEST_SUITE_P(Gateway, DrainLateRegistration,
                         ::testing::Values(LateCase{"OnlineAtOnce", {}},
                                           LateCase{"WaitingForApproval", {"-tokens", "tvt_drain"}},
                                           LateCase{"OnlineAtOnceOnAFleetNode", {}, true}),
                         CaseName{});

// A connection that never finishes keeps the drain no longer than
// -drain-timeout: the gateway then exits 0 and says what it cut.
TEST(GatewayDrain, ConnectionThatNeverFinishesIsCutAtTheDrainTimeout)
{
    LocalGateway gateway = startLocalGateway({"-drain-timeout", "300ms"});
    Started started{{&gateway}};
    ASSERT_GT(gateway.publicPort, 0) << gateway.process.err;
    OwnedFd visitor = unfinishedVisitor(gateway);

    ASSERT_EQ(::kill(gateway.process.pid, SIGTERM), 0);
    waitForExit(gateway.process, patience);
    EXPECT_EQ(gateway.process.status, 0) << gateway.process.err;
    const std::string log = maskLogTimes(gateway.process.err);
    EXPECT_TRUE(inOrder(log, {"<time> Draining: waiting up to 300ms for 1 connection (1 public) still open to finish\n",
                              "<time> Draining: the drain timeout of 300ms passed with 1 connection (1 public) still "
                              "open; the gateway exits\n"}))
        << log;
    const Drained cut = readUntilClose(visitor.fd, patience);
    EXPECT_FALSE(cut.timedOut);
    EXPECT_EQ(cut.bytes, "");
}

// Two nodes of a fleet with their peer ports: a visitor at node 1 for a
// tunnel online at node 2 is half way through its answer when node 1 is
// told to stop. Node 1 refuses new connections at once on every port, the
// answer still arrives whole through it, and node 1 exits 0 once that
// visitor is gone.
TEST(GatewayDrain, NodeDrainsAVisitorCarriedToAnotherNodeBeforeItExits)
{
    NEED_ETCD();
    LocalEtcd etcd;
    startLocalEtcd(etcd);
    ASSERT_GT(etcd.clientPort, 0) << etcd.process.err;
    const std::vector<std::string> peering{"-peer", "127.0.0.1:0", "-fleet-secret-file", fleetSecretFile(etcd)};
    LocalGateway nodes[2];
    Started started{{&nodes[0], &nodes[1]}};
    for (int i = 0; i < 2; ++i) {
        nodes[i] = startFleetNode(etcd, "node-" + std::to_string(i + 1), 2, peering);
        ASSERT_GT(nodes[i].controlPort, 0) << nodes[i].process.err;
    }
    LocalGateway& leaving = nodes[0];
    const int peerPort = loggedPort(leaving.process.err, "Peer port for the fleet's other nodes: 127\\.0\\.0\\.1:");
    ASSERT_GT(peerPort, 0) << leaving.process.err;

    OwnedFd control = registerRawTunnel(nodes[1].controlPort, "far");
    OwnedFd visitor(connectLoopback(leaving.publicPort));
    const std::string ask = request("far", leaving.publicPort);
    sendAll(visitor.fd, ask);
    OwnedFd data = acceptAnnounced(nodes[1].controlPort, control.fd);
    ASSERT_EQ(readExactly(data.fd, withForwardedHeaders(ask).size(), patience), withForwardedHeaders(ask));
    sendAll(data.fd, answerStart);
    ASSERT_EQ(readExactly(visitor.fd, answerStart.size(), patience), answerStart);

    ASSERT_EQ(::kill(leaving.process.pid, SIGTERM), 0);
    ASSERT_TRUE(waitForOutput(leaving.process, waitingLine, patience, true)) << leaving.process.err;
    EXPECT_TRUE(logged(leaving, "Fleet: this node left; its lease is revoked and its names are free\n"))
        << leaving.process.err;
    for (int port : {leaving.publicPort, leaving.controlPort, peerPort})
        EXPECT_EQ(connectError(port), ECONNREFUSED) << port;
    EXPECT_FALSE(leaving.process.exited);

    sendAll(data.fd, answerEnd);
    const Drained whole = readUntilClose(visitor.fd, patience);
    EXPECT_TRUE(whole.eof);
    EXPECT_EQ(whole.bytes, answerEnd);
    waitForExit(leaving.process, patience);
    EXPECT_EQ(leaving.process.status, 0) << leaving.process.err;
    EXPECT_TRUE(logged(leaving, drainedLine)) << leaving.process.err;
    // The tunnel's own node serves on.
    EXPECT_FALSE(nodes[1].process.exited);
}

}  // namespace
