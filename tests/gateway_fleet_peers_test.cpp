// Any node of a fleet serves any tunnel: a visitor's requests on one node
// for a tunnel online on another are carried to it over the peer link,
// request by request, over plain http and https alike; the peer port
// refuses a connection that cannot prove it knows the fleet's secret; the
// visitors of a node that dies get a 502 at once, then a 404 once its
// names are free.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <atomic>
#include <regex>
#include <thread>

#include "gateway/fleet/peer_proof.hpp"
#include "support/http.hpp"
#include "support/local_etcd.hpp"
#include "support/local_gateway.hpp"
#include "support/local_haproxy.hpp"
#include "support/local_site.hpp"
#include "support/private_network.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"
#include "support/visitors.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);
constexpr int leaseTtl = 2;

std::string answer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string request(const std::string& target, const std::string& host)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The head as a tunnel gets it from a visitor on 127.0.0.1 over `scheme`,
// whichever node the visitor came to.
std::string forwarded(const std::string& head, Scheme scheme)
{
    return head.substr(0, head.size() - 2) + "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: " +
           schemeName(scheme) + "\r\n\r\n";
}

// What comes until the peer ends the connection; a peer that has not
// within the patience leaves a mark that no expected text has.
std::string readToClose(int fd)
{
    const Drained drained = readUntilClose(fd, patience);
    return drained.timedOut ? drained.bytes + "[not closed]" : drained.bytes;
}

// Nodes (two unless asked for more) serving example.test over http and
// https, each with its peer port and its admin listener, sharing one store
// and one secret.
class FleetNodes {
public:
    static constexpr int most = 3;

    std::string start(int nodes = 2, std::vector<std::string> options = {})
    {
        more = std::move(options);
        if (::access(etcdPath.c_str(), X_OK) != 0)
            return etcdPath + " is missing (scripts/setup --tests installs etcd-server)";
        if (!exampleTls().problem.empty()) return exampleTls().problem;
        startLocalEtcd(etcd);
        if (etcd.clientPort <= 0) return "etcd did not start: " + etcd.process.err;
        count = nodes;
        for (int i = 0; i < count; ++i) {
            if (auto problem = startNode(i); !problem.empty()) return problem;
        }
        return {};
    }

    ~FleetNodes()
    {
        for (auto& node : this->nodes)
            if (node.process.pid > 0) stopProgram(node.process);
    }

    std::string startNode(int i)
    {
        const ExampleTls& tls = exampleTls();
        std::vector<std::string> options{"-listen",    "127.0.0.1",  "-domain",
                                         exampleDomain, "-https",    "0",
                                         "-tls-cert",   tls.served.certificate, "-tls-key",
                                         tls.served.key, "-peer",     "127.0.0.1:0",
                                         "-fleet-secret-file", fleetSecretFile(etcd), "-admin",
                                         "127.0.0.1:0"};
        options.insert(options.end(), more.begin(), more.end());
        nodes[i] = startFleetNode(etcd, "node-" + std::to_string(i + 1), leaseTtl, options);
        if (nodes[i].controlPort <= 0) return "node " + std::to_string(i + 1) + " did not start: " + nodes[i].process.err;
        httpsPorts[i] = loggedPort(nodes[i].process.err, "HTTPS: https://NAME\\.example\\.test:");
        peerPorts[i] = loggedPort(nodes[i].process.err, "Peer port for the fleet's other nodes: 127\\.0\\.0\\.1:");
        adminPorts[i] = loggedPort(nodes[i].process.err, "Admin listener: http://127\\.0\\.0\\.1:");
        if (httpsPorts[i] <= 0 || peerPorts[i] <= 0 || adminPorts[i] <= 0)
            return "no https, peer or admin port in: " + nodes[i].process.err;
        return {};
    }

    int port(int node, Scheme scheme) const
    {
        return scheme == Scheme::https ? httpsPorts[node] : nodes[node].publicPort;
    }

    std::string host(const std::string& name, int node, Scheme scheme) const
    {
        return name + "." + exampleDomain + ":" + std::to_string(port(node, scheme));
    }

    LocalEtcd etcd;
    std::vector<std::string> more;  // every node's options beyond the fleet's
    int count = 0;
    LocalGateway nodes[most];
    int httpsPorts[most] = {-1, -1, -1};
    int peerPorts[most] = {-1, -1, -1};
    int adminPorts[most] = {-1, -1, -1};
};

#define START_FLEET(fleet, ...)                                             \
    do {                                                                    \
        const std::string fleetMissing = (fleet).start(__VA_ARGS__);        \
        if (!fleetMissing.empty()) {                                        \
            if (::testing_support::underCi()) FAIL() << fleetMissing << " (CI=true)"; \
            GTEST_SKIP() << fleetMissing;                                   \
        }                                                                   \
    } while (false)

class FleetPeers : public ::testing::TestWithParam<Scheme> {
protected:
    FleetNodes fleet;
};

// One keep-alive connection to node 2 asks for alpha (online on node 1),
// alpha again, beta (online on node 2) and alpha once more: each request
// reaches its own tunnel with the visitor's address and scheme, each answer
// comes back in order, and a request for another name ends the link it
// does not belong to.
TEST_P(FleetPeers, VisitorOnAnotherNodeIsServedRequestByRequest)
{
    START_FLEET(fleet);
    const Scheme scheme = GetParam();
    OwnedFd alpha = registerRawTunnel(fleet.nodes[0].controlPort, "alpha");
    OwnedFd beta = registerRawTunnel(fleet.nodes[1].controlPort, "beta");
    Visitor visitor(scheme, fleet.port(1, scheme), "127.0.0.1", "alpha." + exampleDomain,
                    exampleTls().ca.certificate);
    ASSERT_TRUE(visitor.ready());
    const auto host = [&](const std::string& name) { return fleet.host(name, 1, scheme); };

    // One request over the visitor's connection: exactly what `data` gets,
    // and its answer back.
    const auto exchange = [&](int data, const std::string& ask, const std::string& body) {
        EXPECT_EQ(readExactly(data, forwarded(ask, scheme).size()), forwarded(ask, scheme));
        sendAll(data, answer(body));
        EXPECT_EQ(visitor.readExactly(answer(body).size()), answer(body));
    };

    const std::string first = request("/1", host("alpha"));
    visitor.send(first);
    OwnedFd alphaData = acceptAnnounced(fleet.nodes[0].controlPort, alpha.fd);
    exchange(alphaData.fd, first, "a1");
    const std::string second = request("/2", host("alpha"));
    visitor.send(second);
    exchange(alphaData.fd, second, "a2");

    const std::string third = request("/3", host("beta"));
    visitor.send(third);
    EXPECT_EQ(readToClose(alphaData.fd), "");
    OwnedFd betaData = acceptAnnounced(fleet.nodes[1].controlPort, beta.fd);
    exchange(betaData.fd, third, "b3");

    const std::string fourth = request("/4", host("alpha"));
    visitor.send(fourth);
    EXPECT_EQ(readToClose(betaData.fd), "");
    OwnedFd again = acceptAnnounced(fleet.nodes[0].controlPort, alpha.fd);
    exchange(again.fd, fourth, "a4");
}

// The data connection for a visitor's request may reach either node,
// whichever node the visitor came to: the id names the node that
// announced it, and the other node passes it on.
TEST_P(FleetPeers, DataConnectionOnEitherNodeReachesItsVisitor)
{
    START_FLEET(fleet);
    const Scheme scheme = GetParam();
    OwnedFd alpha = registerRawTunnel(fleet.nodes[0].controlPort, "alpha");
    for (int visited = 0; visited < 2; ++visited) {
        for (int dataNode = 0; dataNode < 2; ++dataNode) {
            SCOPED_TRACE("visitor on node " + std::to_string(visited + 1) + ", data connection to node " +
                         std::to_string(dataNode + 1));
            Visitor visitor(scheme, fleet.port(visited, scheme), "127.0.0.1", "alpha." + exampleDomain,
                            exampleTls().ca.certificate);
            ASSERT_TRUE(visitor.ready());
            const std::string ask = request("/" + std::to_string(visited) + std::to_string(dataNode),
                                            fleet.host("alpha", visited, scheme));
            visitor.send(ask);
            const std::string open = readLineFd(alpha.fd, patience);
            ASSERT_TRUE(std::regex_match(open, std::regex("OPEN [0-9a-f]{32}\\.node-1\n"))) << open;
            OwnedFd data(connectLoopback(fleet.nodes[dataNode].controlPort));
            sendAll(data.fd, "DATA " + open.substr(5));
            EXPECT_EQ(readExactly(data.fd, forwarded(ask, scheme).size()), forwarded(ask, scheme));
            sendAll(data.fd, answer("hello"));
            EXPECT_EQ(visitor.readExactly(answer("hello").size()), answer("hello"));
            visitor.close();
            EXPECT_EQ(readToClose(data.fd), "");
        }
    }
}

// A registration waiting for approval on node 1 is approved on node 2's
// page (over https: with a certificate, the page is served over https
// only): the page and the decision are carried to node 1, and the tunnel
// goes online there.
TEST(FleetApproval, ApprovalOnAnotherNodeDecidesForTheRegistration)
{
    FleetNodes fleet;
    START_FLEET(fleet, 2, {"-tokens", "tvt_fleet"});
    const Scheme scheme = Scheme::https;
    OwnedFd control(connectLoopback(fleet.nodes[0].controlPort));
    sendAll(control.fd, "REGISTER waiting\n");
    const std::string pending = readLineFd(control.fd, patience);
    std::smatch session;
    ASSERT_TRUE(std::regex_match(pending, session, std::regex("PENDING_AUTH ([0-9a-f]{32}\\.node-1)\n"))) << pending;
    const std::string domainHost = exampleDomain + ":" + std::to_string(fleet.port(1, scheme));
    const auto onSecondNode = [&](const std::string& request) {
        return parseResponse(visitOnce(scheme, fleet.port(1, scheme), "127.0.0.1", exampleDomain, request,
                                       exampleTls().ca.certificate));
    };
    const std::string target = "/developer-tunnels/auth?session=" + session[1].str();
    const Response page = onSecondNode(get(target, domainHost));
    ASSERT_EQ(page.status, 200) << page.head << page.body;
    EXPECT_NE(page.body.find("action=\"" + target + "\""), std::string::npos) << page.body;
    std::smatch secret;
    ASSERT_TRUE(std::regex_search(page.body, secret, std::regex("name=\"secret\" value=\"([0-9a-f]{32})\"")));
    const std::string form =
        "session=" + session[1].str() + "&secret=" + secret[1].str() + "&token=tvt_fleet&decision=approve";
    const Response decided = onSecondNode(post(target, form, domainHost));
    EXPECT_EQ(decided.status, 200) << decided.head << decided.body;
    EXPECT_EQ(readLineFd(control.fd, patience), "SUCCESS waiting\n");
}

// A node that dies: its tunnel's visitors on the other node get a 502 at
// once, then, once its lease has run out, a 404; never a wait. Meanwhile
// the other node's own tunnel serves a steady request loop without one
// failed request, and the dead node's name can be had again.
TEST_P(FleetPeers, VisitorsOfADeadNodesTunnelGet502ThenNotFound)
{
    START_FLEET(fleet);
    const Scheme scheme = GetParam();
    OwnedFd doomed = registerRawTunnel(fleet.nodes[0].controlPort, "doomed");
    LocalSite site;
    const std::string secondNode = "127.0.0.1:" + std::to_string(fleet.nodes[1].controlPort);
    Process steadyClient =
        startProgram(TUNNEL_BINARY, {"-gateway", secondNode, "-subdomain", "steady", std::to_string(site.port())});
    ASSERT_TRUE(waitForOutput(fleet.nodes[1].process, "Tunnel steady online", patience, true));
    const auto visit = [&](const std::string& name) {
        const std::string ask = request("/", fleet.host(name, 1, scheme));
        return visitOnce(scheme, fleet.port(1, scheme), "127.0.0.1", name + "." + exampleDomain, ask,
                         exampleTls().ca.certificate);
    };
    std::thread tunnel([&] {
        OwnedFd data = acceptAnnounced(fleet.nodes[0].controlPort, doomed.fd);
        readExactly(data.fd, forwarded(request("/", fleet.host("doomed", 1, scheme)), scheme).size());
        sendAll(data.fd, answer("alive"));
    });
    EXPECT_EQ(parseResponse(visit("doomed")).status, 200);
    tunnel.join();

    std::atomic<bool> done{false};
    std::atomic<int> steadyVisits{0};
    std::vector<std::string> steadyFailures;
    std::thread steady([&] {
        while (!done.load()) {
            const Drained got = visit("steady");
            if (got.bytes != LocalSite::answer || !got.eof) steadyFailures.push_back(got.bytes);
            ++steadyVisits;
        }
    });
    std::this_thread::sleep_for(200ms);
    stopProgram(fleet.nodes[0].process);  // SIGKILL
    const auto killed = std::chrono::steady_clock::now();
    std::vector<int> statuses{parseResponse(visit("doomed")).status};
    while (statuses.back() != 404 && std::chrono::steady_clock::now() - killed < std::chrono::seconds(leaseTtl + 1)) {
        std::this_thread::sleep_for(100ms);
        statuses.push_back(parseResponse(visit("doomed")).status);
    }
    std::this_thread::sleep_for(200ms);
    done = true;
    steady.join();
    stopProgram(steadyClient);

    EXPECT_EQ(statuses.back(), 404) << "no 404 within the lease and a second";
    EXPECT_EQ(statuses.front(), 502);
    for (std::size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], 502) << "answer " << i;
    EXPECT_EQ(parseResponse(visit("doomed")).status, 404);
    EXPECT_GT(steadyVisits.load(), 5);
    EXPECT_TRUE(steadyFailures.empty()) << steadyFailures.size() << " failed, the first: " << steadyFailures.front();
    OwnedFd again(connectLoopback(fleet.nodes[1].controlPort));
    sendAll(again.fd, "REGISTER doomed\n");
    EXPECT_EQ(readLineFd(again.fd, patience), "SUCCESS doomed\n");
}

// A third node remembers where a name was online; its owner dies and
// another node takes the name. The first visitor after that at the third
// node gets the new owner's answer: an owner that cannot be reached has
// the name looked up again before any 502.
TEST_P(FleetPeers, NodeThatRemembersADeadOwnerServesTheNewOne)
{
    START_FLEET(fleet, 3);
    const Scheme scheme = GetParam();
    const auto visitThird = [&] {
        const std::string ask = request("/", fleet.host("moving", 2, scheme));
        return visitOnce(scheme, fleet.port(2, scheme), "127.0.0.1", "moving." + exampleDomain, ask,
                         exampleTls().ca.certificate);
    };
    const auto serveOnce = [&](int node, int control, const std::string& body) {
        return std::thread([this, node, control, body, scheme] {
            OwnedFd data = acceptAnnounced(fleet.nodes[node].controlPort, control);
            readExactly(data.fd, forwarded(request("/", fleet.host("moving", 2, scheme)), scheme).size());
            sendAll(data.fd, answer(body));
        });
    };
    OwnedFd first = registerRawTunnel(fleet.nodes[0].controlPort, "moving");
    std::thread firstServes = serveOnce(0, first.fd, "first owner");
    EXPECT_EQ(parseResponse(visitThird()).body, "first owner");
    firstServes.join();

    stopProgram(fleet.nodes[0].process);  // SIGKILL: its key lives on until its lease runs out
    OwnedFd second;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!second && std::chrono::steady_clock::now() < deadline) {
        OwnedFd control(connectLoopback(fleet.nodes[1].controlPort));
        sendAll(control.fd, "REGISTER moving\n");
        if (readLineFd(control.fd, patience) == "SUCCESS moving\n")
            second = std::move(control);
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(second) << "the second node never took the name";
    std::thread secondServes = serveOnce(1, second.fd, "second owner");
    const Response got = parseResponse(visitThird());
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "second owner");
    if (got.status != 200) ::shutdown(second.fd, SHUT_RDWR);  // no announcement comes
    secondServes.join();
}

// A node stopped for longer than its lease's TTL, while another node took
// its tunnel's name, wakes with visitors queued at it: none of them is
// served from its old tunnel (no announcement reaches the old client),
// each gets the new owner's answer.
TEST_P(FleetPeers, NodeThatWakesPastItsLeaseServesNoneFromItsOldTunnel)
{
    START_FLEET(fleet);
    const Scheme scheme = GetParam();
    OwnedFd old = registerRawTunnel(fleet.nodes[0].controlPort, "sleeper");
    ASSERT_EQ(::kill(fleet.nodes[0].process.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(leaseTtl) + 1s);
    OwnedFd taken;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        OwnedFd control(connectLoopback(fleet.nodes[1].controlPort));
        sendAll(control.fd, "REGISTER sleeper\n");
        if (readLineFd(control.fd, patience) == "SUCCESS sleeper\n")
            taken = std::move(control);
        else
            std::this_thread::sleep_for(100ms);
    }
    if (!taken) ::kill(fleet.nodes[0].process.pid, SIGCONT);
    ASSERT_TRUE(taken) << "the other node never took the name";

    constexpr int queued = 10;
    const std::string ask = request("/", fleet.host("sleeper", 0, scheme));
    std::vector<std::thread> visitors;
    std::vector<Drained> got(queued);
    for (int i = 0; i < queued; ++i)
        visitors.emplace_back([&, i] {
            got[i] = visitOnce(scheme, fleet.port(0, scheme), "127.0.0.1", "sleeper." + exampleDomain, ask,
                               exampleTls().ca.certificate);
        });
    std::thread newOwner([&] {
        for (int i = 0; i < queued; ++i) {
            OwnedFd data = acceptAnnounced(fleet.nodes[1].controlPort, taken.fd);
            if (!data) return;
            readExactly(data.fd, forwarded(ask, scheme).size());
            sendAll(data.fd, answer("new owner"));
        }
    });
    std::this_thread::sleep_for(300ms);  // the visitors wait in the stopped node's queue
    ASSERT_EQ(::kill(fleet.nodes[0].process.pid, SIGCONT), 0);
    for (auto& visitor : visitors) visitor.join();
    for (int i = 0; i < queued; ++i) {
        const Response response = parseResponse(got[i]);
        EXPECT_EQ(response.status, 200) << "visitor " << i << ": " << response.body;
        EXPECT_EQ(response.body, "new owner") << "visitor " << i;
    }
    ::shutdown(taken.fd, SHUT_RDWR);
    newOwner.join();
    EXPECT_EQ(readUntilClose(old.fd, patience).bytes.find("OPEN "), std::string::npos)
        << "a visitor was announced to the old client";
}

INSTANTIATE_TEST_SUITE_P(Gateway, FleetPeers, ::testing::Values(Scheme::http, Scheme::https),
                         [](const auto& info) { return std::string(schemeName(info.param)); });

// ---------------------------------------------------------------------------
// Three nodes behind HAProxy, as a fleet runs behind an L4 balancer.

// A sample without labels from a node's admin listener; -1 without one.
long metricOf(int adminPort, const std::string& metric)
{
    const Response page = httpExchange(adminPort, get("/metrics", "localhost:" + std::to_string(adminPort)));
    std::smatch found;
    if (!std::regex_search(page.body, found, std::regex("\n" + metric + " (\\d+)\n"))) return -1;
    return std::stol(found[1].str());
}

class FleetBehindBalancer : public ::testing::TestWithParam<Scheme> {
protected:
    void TearDown() override
    {
        if (client.pid > 0) stopProgram(client);
    }

    // Whether some node has put tunnel "site" online within the patience.
    bool siteOnline()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < fleet.count; ++i)
                if (waitForOutput(fleet.nodes[i].process, "Tunnel site online", 100ms, true)) return true;
        }
        return false;
    }

    FleetNodes fleet;
    LocalHaproxy haproxy;
    Process client;
};

// The client registers through the balancer; its data connections land on
// the three nodes in turn, as do the visitors: every request through the
// balancer gets the local site's answer byte for byte, and every node
// relayed some of them.
TEST_P(FleetBehindBalancer, EveryNodeServesTheTunnelWhereverItsConnectionsLand)
{
    if (::access(haproxyPath.c_str(), X_OK) != 0) {
        const std::string missing = haproxyPath + " is missing (scripts/setup --tests installs haproxy)";
        if (underCi()) FAIL() << missing << " (CI=true)";
        GTEST_SKIP() << missing;
    }
    START_FLEET(fleet, 3);
    const Scheme scheme = GetParam();
    std::map<std::string, std::vector<int>> backends;
    for (int i = 0; i < fleet.count; ++i) {
        backends["control"].push_back(fleet.nodes[i].controlPort);
        backends["public"].push_back(fleet.port(i, scheme));
    }
    startLocalHaproxy(haproxy, backends);
    ASSERT_FALSE(haproxy.ports.empty()) << haproxy.process.err;
    LocalSite site;
    client = startProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:" + std::to_string(haproxy.ports["control"]),
                                          "-subdomain", "site", std::to_string(site.port())});
    ASSERT_TRUE(siteOnline());

    const int front = haproxy.ports["public"];
    const std::string host = "site." + exampleDomain + ":" + std::to_string(front);
    const auto visitAll = [&](int round) {
        constexpr int visits = 12;  // four to each node, and four data connections to each
        for (int i = 0; i < visits; ++i) {
            const Drained got = visitOnce(scheme, front, "127.0.0.1", "site." + exampleDomain,
                                          request("/" + std::to_string(i), host), exampleTls().ca.certificate);
            EXPECT_EQ(got.bytes, LocalSite::answer) << "round " << round << ", visit " << i;
            EXPECT_TRUE(got.eof) << "round " << round << ", visit " << i;
        }
    };
    visitAll(1);
    for (int i = 0; i < fleet.count; ++i)
        EXPECT_GT(metricOf(fleet.adminPorts[i], "tarvelune_gateway_requests_relayed_total"), 0) << "node " << i + 1;
    // Once every node knows where the tunnel is and where the others' peer
    // ports are, a request asks the store nothing.
    long lookups[FleetNodes::most];
    for (int i = 0; i < fleet.count; ++i)
        lookups[i] = metricOf(fleet.adminPorts[i], "tarvelune_gateway_store_calls_total\\{call=\"lookup\"\\}");
    visitAll(2);
    for (int i = 0; i < fleet.count; ++i) {
        EXPECT_GE(lookups[i], 0);
        EXPECT_EQ(metricOf(fleet.adminPorts[i], "tarvelune_gateway_store_calls_total\\{call=\"lookup\"\\}"),
                  lookups[i])
            << "node " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Gateway, FleetBehindBalancer, ::testing::Values(Scheme::http, Scheme::https),
                         [](const auto& info) { return std::string(schemeName(info.param)); });

// ---------------------------------------------------------------------------
// Strangers on the peer port.

struct StrangerCase {
    std::string name;
    // What the stranger sends after the challenge it is given.
    std::function<std::string(const std::string& challenge)> sends;
    std::string answer;  // what it gets before the end
};

void PrintTo(const StrangerCase& c, std::ostream* out) { *out << c.name; }

const std::string wrongSecret = "not-the-fleet-secret-0123456789abcdef";

std::string proven(const std::string& challenge)
{
    return "PROOF " + tunnel::peerProof(testFleetSecret, challenge) + "\n";
}

class FleetStrangers : public ::testing::TestWithParam<StrangerCase> {
protected:
    FleetNodes fleet;
};

TEST_P(FleetStrangers, PeerPortAnswersOnlyAProvenNode)
{
    START_FLEET(fleet);
    const StrangerCase& c = GetParam();
    OwnedFd online = registerRawTunnel(fleet.nodes[0].controlPort, "alpha");
    OwnedFd stranger(connectLoopback(fleet.peerPorts[0]));
    const std::string opening = readLineFd(stranger.fd, patience);
    ASSERT_TRUE(std::regex_match(opening, std::regex("PEER [0-9a-f]{64}\n"))) << opening;
    sendAll(stranger.fd, c.sends(opening.substr(5, 64)));
    ::shutdown(stranger.fd, SHUT_WR);
    EXPECT_EQ(readToClose(stranger.fd), c.answer);
    if (c.answer.empty()) {
        EXPECT_TRUE(waitForOutput(fleet.nodes[0].process,
                                  "Closed a connection on the peer port from 127.0.0.1: it did not prove it knows "
                                  "the fleet's secret",
                                  patience, true))
            << fleet.nodes[0].process.err;
    }
}

// A stranger that takes the challenge and says nothing holds its place
// only for the first byte's time, as on every other port, not for the
// longer time a line that has begun gets.
TEST(FleetSilentStranger, PeerPortEndsItAtTheFirstBytesTime)
{
    ::setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "first-byte=300ms,first-line=60s", 1);
    FleetNodes fleet;
    const std::string missing = fleet.start(1);
    ::unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS");
    if (!missing.empty()) {
        if (::testing_support::underCi()) FAIL() << missing << " (CI=true)";
        GTEST_SKIP() << missing;
    }
    OwnedFd stranger(connectLoopback(fleet.peerPorts[0]));
    const std::string opening = readLineFd(stranger.fd, patience);
    ASSERT_TRUE(std::regex_match(opening, std::regex("PEER [0-9a-f]{64}\n"))) << opening;
    const Drained rest = readUntilClose(stranger.fd, scaled(std::chrono::seconds(10)));
    EXPECT_FALSE(rest.timedOut) << "still open 10 s after the challenge";
    EXPECT_EQ(rest.bytes, "");
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, FleetStrangers,
    ::testing::Values(
        StrangerCase{"SaysNothing", [](const std::string&) { return std::string(); }, ""},
        StrangerCase{"VisitsWithoutProof",
                     [](const std::string&) { return std::string("VISIT alpha 0 http 80\n"); }, ""},
        StrangerCase{"ProvesAnotherSecret",
                     [](const std::string& challenge) {
                         return "PROOF " + tunnel::peerProof(wrongSecret, challenge) + "\nVISIT alpha 0 http 80\n";
                     },
                     ""},
        StrangerCase{"ReplaysAProofOfAnotherChallenge",
                     [](const std::string&) { return proven(std::string(64, '0')) + "VISIT alpha 0 http 80\n"; },
                     ""},
        StrangerCase{"SendsAnHttpRequest",
                     [](const std::string&) { return request("/", "alpha.example.test"); }, ""},
        // Proven, but the tunnel's key does not hold that mark: the
        // visit is refused without a word about what is online.
        StrangerCase{"ProvenWithAnOutOfDateMark",
                     [](const std::string& challenge) { return proven(challenge) + "VISIT alpha 0 http 80\n"; },
                     "GONE\n"}),
    CaseName());

}  // namespace
