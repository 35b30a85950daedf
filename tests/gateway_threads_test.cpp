// The gateway with its event loops on several threads, as strangers and
// clients meet it at once: the connection cap, the lockout and a name each
// decided once however many loops ask together, and a data connection
// joined with its visitor whichever loops accepted the two. The real
// tarvelune-gateway over loopback with -threads 4; peers are raw sockets
// from addresses of 127/8 (all of it is the loopback in the private
// network), each group started at once from threads of the test.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/local_gateway.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const auto patience = scaled(10s);

// Deadlines for the first byte and head far beyond the test's patience, so
// that only a refusal can close a connection the test sees closed.
struct LongOpeningDeadlines {
    LongOpeningDeadlines() { ::setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "first-byte=120s,head=120s", 1); }
    ~LongOpeningDeadlines() { ::unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS"); }
};

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only); }
    void TearDown() override { stopProgram(gateway); }

    void start(std::vector<std::string> options)
    {
        options.insert(options.begin(), {"-threads", "4"});
        LocalGateway started = startLocalGateway(options);
        gateway = std::move(started.process);
        controlPort = started.controlPort;
        publicPort = started.publicPort;
        ASSERT_GT(controlPort, 0) << gateway.err;
        ASSERT_NE(gateway.err.find("Connections served on 4 threads"), std::string::npos) << gateway.err;
    }

    std::string publicHost(const std::string& name) const { return name + ".localhost:" + std::to_string(publicPort); }

    Process gateway;
    int controlPort = 0;
    int publicPort = 0;
};

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// `count` connections to `port`, made by `senders` threads at once, each
// from an address of its own; `then` runs on each right after its connect.
template <class Then>
std::vector<OwnedFd> connectAtOnce(int port, int count, int senders, Then then)
{
    std::vector<OwnedFd> connections(count);
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = s; i < count; i += senders) {
                connections[i] = connectFrom("127.0.0." + std::to_string(10 + s), port);
                if (connections[i]) then(i, connections[i].fd);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return connections;
}

// Whether the peer has closed the connection: it is readable and a read
// finds its end (or a reset), not bytes.
bool closedByPeer(int fd)
{
    pollfd one{fd, POLLIN, 0};
    if (::poll(&one, 1, 0) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Waits until `wanted` of the connections are closed, or `limit` passes;
// the indexes of those closed when it stops.
std::vector<int> awaitClosed(const std::vector<OwnedFd>& connections, std::size_t wanted,
                             std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<int> closed;
        for (int i = 0; i < static_cast<int>(connections.size()); ++i)
            if (closedByPeer(connections[i].fd)) closed.push_back(i);
        if (closed.size() >= wanted || std::chrono::steady_clock::now() >= deadline) return closed;
        std::this_thread::sleep_for(20ms);
    }
}

// --- The connection cap ------------------------------------------------------

// 48 connections from 8 addresses at once against a cap of 24: exactly 24
// stay and are served; the other 24 are closed at once without a byte.
TEST_F(ThreadsTest, ConnectionCapAdmitsExactlyItsCountWhenManyLoopsAcceptAtOnce)
{
    constexpr int cap = 24;
    constexpr int tried = 48;
    {
        LongOpeningDeadlines deadlines;
        start({"-max-connections", std::to_string(cap)});
    }
    const std::vector<OwnedFd> connections = connectAtOnce(publicPort, tried, 8, [](int, int) {});
    for (const auto& connection : connections) ASSERT_TRUE(connection);

    std::vector<int> closed = awaitClosed(connections, tried - cap, patience);
    ASSERT_EQ(closed.size(), static_cast<std::size_t>(tried - cap)) << "connections refused";
    std::this_thread::sleep_for(scaled(300ms));
    closed = awaitClosed(connections, tried, 0ms);
    ASSERT_EQ(closed.size(), static_cast<std::size_t>(tried - cap)) << "an admitted connection was closed";
    for (int i : closed) EXPECT_EQ(readAllFd(connections[i].fd, 1s), "") << "refused connection " << i;

    int served = 0;
    for (int i = 0; i < tried; ++i) {
        if (std::find(closed.begin(), closed.end(), i) != closed.end()) continue;
        sendAll(connections[i].fd, "GET / HTTP/1.1\r\nHost: " + publicHost("nobody") + "\r\n\r\n");
        const Drained answer = readUntilClose(connections[i].fd, patience);
        EXPECT_TRUE(answer.eof) << "connection " << i;
        EXPECT_EQ(statusLine(answer.bytes), "HTTP/1.1 404 Not Found") << "connection " << i;
        ++served;
    }
    EXPECT_EQ(served, cap);
    EXPECT_TRUE(waitForOutput(gateway, "Connection cap reached: 24 connections open", patience, true)) << gateway.err;
}

// --- The lockout ---------------------------------------------------------------

// 16 registrations with a wrong token from one address at once: the lockout
// lets exactly 10 of them be tried, refuses the other 6 unheard, and then
// refuses the right token from that address too.
TEST_F(ThreadsTest, LockoutLetsExactlyItsTriesThroughWhenTheyComeAtOnce)
{
    start({"-tokens", "right-token"});
    std::vector<std::string> answers(16);
    std::vector<OwnedFd> connections = connectAtOnce(controlPort, 16, 1, [](int, int) {});
    // Connected first, then sent at once: each send reaches a loop already
    // holding its connection.
    std::vector<std::thread> senders;
    for (int i = 0; i < 16; ++i)
        senders.emplace_back([&, i] {
            sendAll(connections[i].fd, "REGISTER t" + std::to_string(i) + " token=wrong-token\n");
            answers[i] = readLineFd(connections[i].fd, patience);
        });
    for (auto& sender : senders) sender.join();

    const std::string wrong =
        "ERROR token not accepted by this gateway: ask its operator for one, or leave out -token to wait for approval\n";
    const std::regex locked("ERROR too many wrong authtokens from this address; try again in \\d+s\n");
    int tried = 0;
    int lockedOut = 0;
    for (const auto& answer : answers) {
        if (answer == wrong) ++tried;
        else if (std::regex_match(answer, locked)) ++lockedOut;
        else ADD_FAILURE() << "unexpected answer " << answer;
    }
    EXPECT_EQ(tried, 10);
    EXPECT_EQ(lockedOut, 6);

    OwnedFd right = connectFrom("127.0.0.10", controlPort);
    sendAll(right.fd, "REGISTER right token=right-token\n");
    EXPECT_TRUE(std::regex_match(readLineFd(right.fd, patience), locked));
}

// --- Names -------------------------------------------------------------------

// Two clients ask for one name at the same moment, round after round:
// exactly one goes online, the other is told the name is in use.
TEST_F(ThreadsTest, OneNameAskedForTwiceAtOnceGoesToExactlyOne)
{
    start({});
    for (int round = 0; round < 32; ++round) {
        const std::string name = "same-" + std::to_string(round);
        std::vector<OwnedFd> clients = connectAtOnce(controlPort, 2, 2, [](int, int) {});
        std::string answers[2];
        std::thread second([&] {
            sendAll(clients[1].fd, "REGISTER " + name + "\n");
            answers[1] = readLineFd(clients[1].fd, patience);
        });
        sendAll(clients[0].fd, "REGISTER " + name + "\n");
        answers[0] = readLineFd(clients[0].fd, patience);
        second.join();
        const std::string online = "SUCCESS " + name + "\n";
        const std::string taken = "ERROR subdomain \"" + name + "\" is already in use\n";
        EXPECT_TRUE((answers[0] == online && answers[1] == taken) || (answers[0] == taken && answers[1] == online))
            << "round " << round << ": " << answers[0] << answers[1];
    }
}

// --- Data connections ------------------------------------------------------------

// 32 visitors at once for one tunnel: each announcement's data connection,
// on whichever loop accepted it, carries its own visitor's request and
// answer, with the forwarded headers.
TEST_F(ThreadsTest, EachDataConnectionReachesItsVisitorWhicheverLoopsAcceptedThem)
{
    start({});
    OwnedFd control = registerRawTunnel(controlPort, "many");
    constexpr int visitors = 32;
    const std::vector<OwnedFd> asked = connectAtOnce(publicPort, visitors, 8, [&](int i, int fd) {
        sendAll(fd, "GET /v" + std::to_string(i) + " HTTP/1.1\r\nHost: " + publicHost("many") + "\r\n\r\n");
    });

    for (int i = 0; i < visitors; ++i) {
        OwnedFd data = acceptAnnounced(controlPort, control.fd);
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::string part = readExactly(data.fd, 1, patience);
            if (part.empty()) break;
            head += part;
        }
        std::smatch path;
        ASSERT_TRUE(std::regex_search(head, path, std::regex("^GET (/v\\d+) HTTP/1.1\r\n"))) << head;
        EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0."), std::string::npos) << head;
        const std::string body = path[1];
        sendAll(data.fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
    }
    for (int i = 0; i < visitors; ++i) {
        const Drained answer = readUntilClose(asked[i].fd, patience);
        EXPECT_TRUE(answer.eof) << "visitor " << i;
        EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << answer.bytes;
        EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\n/v" + std::to_string(i))) << "visitor " << i << ": "
                                                                              << answer.bytes;
    }
}

}  // namespace
