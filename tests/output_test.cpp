// Output that nobody takes: a closed pipe, a terminal paused with Ctrl-S, a
// pager that stopped reading. The tunnel must go on serving through the
// real gateway and client, and whatever is printed later must still be
// whole lines in order.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/client_output.hpp"
#include "support/local_gateway.hpp"
#include "support/local_site.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing_support::PrintTo;

const auto patience = scaled(10s);
std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Takes in output until `needle` has appeared `count` times, or `limit` passes.
void readUntilCount(Process& p, const std::string& needle, std::size_t count, bool fromErr,
                    std::chrono::milliseconds limit = patience)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (occurrences(fromErr ? p.err : p.out, needle) < count && std::chrono::steady_clock::now() < deadline)
        waitForOutput(p, "\x01never", 100ms, fromErr);
}

// True when the peer ends the connection, sending nothing, within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit)
{
    pollfd pfd{fd, POLLIN, 0};
    char byte;
    return ::poll(&pfd, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &byte, 1) == 0;
}

std::string requestRow(const std::string& path) { return row("GET", path, green, "200 OK"); }

// A path of about two kilobytes, numbered so that rows out of order show:
// 300 rows are more than a pipe or socket and the backlog hold together.
std::string longPath(int i) { return "/" + std::to_string(1000 + i) + "/" + std::string(2000, 'p'); }

class OutputTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        stopProgram(client);
        stopProgram(gateway);
    }

    void startGateway()
    {
        LocalGateway started = startLocalGateway();
        gateway = std::move(started.process);
        controlPort = started.controlPort, publicPort = started.publicPort;
        ASSERT_GT(controlPort, 0) << gateway.err;
        ASSERT_GT(publicPort, 0) << gateway.err;
    }

    void startClient(OutputKind output = OutputKind::pipe)
    {
        client = startProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:" + std::to_string(controlPort), "-subdomain",
                                              "quiet", std::to_string(site.port())},
                              "", 0, output);
        ASSERT_TRUE(waitForOutput(client, online, patience)) << client.out << client.err;
    }

    // One request through the public port; true when the whole answer came back.
    bool exchange(const std::string& path)
    {
        OwnedFd conn(connectLoopback(publicPort));
        if (conn.fd < 0) return false;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: quiet.localhost:" +
                                    std::to_string(publicPort) + "\r\nConnection: close\r\n\r\n";
        return sendAll(conn.fd, request) && readAllFd(conn.fd, patience) == LocalSite::answer;
    }

    LocalSite site;
    Process gateway, client;
    int controlPort = -1, publicPort = -1;
};

// Standard output as a pipe (which the client reopens non-blocking, as a
// terminal) and as a socket (which it cannot reopen, as a pipe on macOS:
// a writer thread then waits for it).
struct OutputCase {
    const char* name;
    OutputKind kind;
};

class OutputKindTest : public OutputTest, public testing::WithParamInterface<OutputCase> {};

INSTANTIATE_TEST_SUITE_P(Outputs, OutputKindTest,
                         testing::Values(OutputCase{"Pipe", OutputKind::pipe}, OutputCase{"Socket", OutputKind::socket}),
                         CaseName{});

// `tarvelune-tunnel 3000 | head -c 20`: once head has gone, each write
// fails and the tunnel lives on, to the end of its control connection.
TEST_P(OutputKindTest, ClosedOutputNeitherStopsNorKillsTheTunnel)
{
    startGateway();
    startClient(GetParam().kind);
    closeFd(client.outFd);
    client.outFd = -1;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(exchange("/closed/" + std::to_string(i))) << "exchange " << i;

    stopProgram(gateway);
    waitForExit(client, patience);
    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(maskLogTimes(client.err), disconnectedEof);
}

// Nothing reads the client's output while 300 requests with long paths
// pass: every one is served, and a row waits for the output at most once
// per second (the patience is not paid per row). Once reading resumes, the
// rows come whole and in order, then one line counts those the backlog
// could not hold, then rows printed since.
TEST_P(OutputKindTest, UnreadOutputNeverHoldsTheRelay)
{
    startGateway();
    startClient(GetParam().kind);
    const std::size_t dashboard = client.out.size();
    const int outFd = client.outFd;
    client.outFd = -1;  // not read until the exchanges are done
    constexpr int exchanges = 300;
    int slow = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < exchanges; ++i) {
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(exchange(longPath(i))) << "exchange " << i;
        if (std::chrono::steady_clock::now() - before >= 100ms) ++slow;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // A patience paid per row makes every exchange slow. A starved machine
    // slows some exchanges without any wait, so the bound is never below a
    // tenth of them.
    const long bound = std::max<long>(2 + seconds.count(), exchanges / 10);
    EXPECT_LE(slow, bound) << "exchanges that waited for the output, in " << seconds.count() << " s";
    client.outFd = outFd;

    const std::string notice = " messages not shown while output was blocked\033[0m\n";
    ASSERT_TRUE(waitForOutput(client, notice, patience));
    const int shown = static_cast<int>(occurrences(client.out, "\033[32mGET "));
    ASSERT_LT(shown, exchanges) << "rows large enough to pass the buffers and the backlog";
    ASSERT_TRUE(exchange(longPath(exchanges)));
    ASSERT_TRUE(waitForOutput(client, requestRow(longPath(exchanges)), patience));
    std::string expected;
    for (int i = 0; i < shown; ++i) expected += requestRow(longPath(i));
    expected += "\033[33m" + std::to_string(exchanges - shown) + notice + requestRow(longPath(exchanges));
    EXPECT_EQ(client.out.substr(dashboard), expected);
    EXPECT_EQ(client.err, "");
}

// Any peer can make the gateway log (a data connection with an unknown
// id): with its log unread, the gateway still serves.
TEST_F(OutputTest, UnreadGatewayLogNeverHoldsTheGateway)
{
    startGateway();
    startClient();
    const int errFd = gateway.errFd;
    gateway.errFd = -1;  // not read from here on
    const std::string bogus = "DATA " + std::string(60, 'b') + "\n";
    for (int i = 0; i < 600; ++i) {
        OwnedFd conn(connectLoopback(controlPort));
        ASSERT_GE(conn.fd, 0);
        ASSERT_TRUE(sendAll(conn.fd, bogus));
        ASSERT_TRUE(closedWithin(conn.fd, 2s)) << "connection " << i;
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(exchange("/after/" + std::to_string(i))) << "exchange " << i;

    gateway.errFd = errFd;
    const std::string logged =
        "Closed a data connection with an unknown or used connection id \"" + std::string(60, 'b') + "\"\n";
    readUntilCount(gateway, logged, 600, true);
    EXPECT_EQ(occurrences(gateway.err, logged), 600u);
}

}  // namespace
