// The gateway at the edges of what it takes: requests whose Host or line
// ends are not the usual ones, a stranger filling its share of unfinished
// heads, and a connection cap above what its descriptors allow. The real
// tarvelune-gateway over loopback; tunnels are the real client or played
// over raw sockets, and each source address is one of 127/8 (all of it is
// the loopback in the private network).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/client_output.hpp"
#include "support/local_gateway.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);

const std::string stranger = "127.0.0.1";
const std::string visitor = "127.0.0.2";
// The stranger and three more addresses of its own: 191 connections that
// neither an address's share of unfinished heads (64) nor its share of a
// cap of 192 (48) refuses.
const std::vector<std::string> strangers{stranger, "127.0.0.3", "127.0.0.4", "127.0.0.5"};
// An address with room in both shares, for connections only the cap refuses.
const std::string latecomer = "127.0.0.6";

// Deadlines for the first byte and the head far beyond the test's patience,
// so that only the cap closes a silent connection.
struct LongOpeningDeadlines {
    LongOpeningDeadlines() { ::setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "first-byte=300s,head=300s", 1); }
    ~LongOpeningDeadlines() { ::unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS"); }
};

// `text` with every `{name}` replaced by `value`.
std::string filled(std::string text, const std::string& name, const std::string& value)
{
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// What came until the peer closed; a peer still silent after the patience
// leaves a mark that no expected text has.
std::string readToClose(int fd)
{
    const Drained drained = readUntilClose(fd, patience);
    return drained.eof ? drained.bytes : drained.bytes + (drained.timedOut ? "[not closed]" : "[reset]");
}

class EdgesTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only); }

    void TearDown() override
    {
        if (client.pid > 0) stopProgram(client);
        if (gateway.pid > 0) stopProgram(gateway);
    }

    void startGateway(std::vector<std::string> options = {}, unsigned long openFilesSoftLimit = 0,
                      unsigned long openFilesHardLimit = 0)
    {
        LocalGateway started = startLocalGateway(options, openFilesSoftLimit, openFilesHardLimit);
        gateway = std::move(started.process);
        controlPort = started.controlPort, webPort = started.webPort, publicPort = started.publicPort;
        ASSERT_GT(controlPort, 0) << gateway.err;
        startupLog = maskLogTimes(gateway.err);
    }

    std::string publicHost(const std::string& name) const { return name + ".localhost:" + std::to_string(publicPort); }
    std::string webHost() const { return "localhost:" + std::to_string(webPort); }

    Process gateway;
    Process client;
    int controlPort = 0, webPort = 0, publicPort = 0;
    std::string startupLog;
};

// ---------------------------------------------------------------------------
// A request with two Hosts could go where either says: it goes nowhere.

struct HostCase {
    const char* name;
    bool approvalPort;  // else the public port
    std::string hostLines;  // "{port}" stands for the port asked
};

class TwoHostsTest : public EdgesTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(TwoHostsTest, AnsweredBadRequestAndTheTunnelIsNeverAsked)
{
    const HostCase& c = GetParam();
    startGateway();
    OwnedFd known = registerRawTunnel(controlPort, "known");
    const int port = c.approvalPort ? webPort : publicPort;
    OwnedFd conn(connectLoopback(port));
    sendAll(conn.fd, "GET / HTTP/1.1\r\n" + filled(c.hostLines, "port", std::to_string(port)) + "\r\n");
    const std::string response = readToClose(conn.fd);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("<p>The request needs exactly one Host header.</p>\n"), std::string::npos) << response;
    EXPECT_FALSE(response.ends_with("]")) << response;

    // The next announcement is a later visitor's.
    OwnedFd later(connectLoopback(publicPort));
    const std::string laterRequest = "GET /later HTTP/1.1\r\nHost: " + publicHost("known") + "\r\n\r\n";
    sendAll(later.fd, laterRequest);
    OwnedFd data = acceptAnnounced(controlPort, known.fd);
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(laterRequest).size()), withForwardedHeaders(laterRequest));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, TwoHostsTest,
    ::testing::Values(
        HostCase{"TunnelNamedTwice", false, "Host: known.localhost:{port}\r\nHost: known.localhost:{port}\r\n"},
        HostCase{"TunnelAndAnother", false, "Host: known.localhost:{port}\r\nHost: other.localhost:{port}\r\n"},
        HostCase{"SecondInLowerCase", false, "Host: known.localhost:{port}\r\nhost: known.localhost:{port}\r\n"},
        HostCase{"ApprovalPageNamedTwice", true, "Host: localhost:{port}\r\nHost: localhost:{port}\r\n"},
        HostCase{"ApprovalPageByTwoNames", true, "Host: localhost:{port}\r\nHost: 127.0.0.1:{port}\r\n"}),
    CaseName{});

// ---------------------------------------------------------------------------
// Lines that end in a bare LF, through the real client to a local server
// that the test plays: a head so ended still gets the forwarded headers
// before its end; a chunk line so ended breaks the body where it stands.

struct LineEndCase {
    const char* name;
    std::string request;   // "{host}" stands for the tunnel's host
    std::string siteGets;  // all the local server reads before the request side ends
    std::string status;    // the answer's status line
    std::string bodyHas;
};

const std::string forwardedFromLoopback = "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n";

class LineEndTest : public EdgesTest, public ::testing::WithParamInterface<LineEndCase> {};

TEST_P(LineEndTest, LocalServerGetsTheForwardedHeadersBeforeTheHeadsEnd)
{
    const LineEndCase& c = GetParam();
    startGateway();
    int sitePort = 0;
    OwnedFd site(listenLoopback(sitePort));
    ASSERT_TRUE(site);
    client = startProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:" + std::to_string(controlPort), "-subdomain",
                                          "known", std::to_string(sitePort)});
    OwnedFd probe(acceptWithin(site.fd, patience));  // the start-up probe, which sends nothing
    ASSERT_TRUE(probe);
    ASSERT_TRUE(waitForOutput(client, online, patience)) << client.out << client.err;

    OwnedFd conn(connectLoopback(publicPort));
    sendAll(conn.fd, filled(c.request, "host", publicHost("known")));
    ::shutdown(conn.fd, SHUT_WR);
    OwnedFd local(acceptWithin(site.fd, patience));
    ASSERT_TRUE(local);
    EXPECT_EQ(readToClose(local.fd), filled(c.siteGets, "host", publicHost("known")));
    sendAll(local.fd, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nhello, tunnel");
    local.reset();
    const std::string response = readToClose(conn.fd);
    EXPECT_EQ(statusLine(response), c.status);
    EXPECT_NE(response.find(c.bodyHas), std::string::npos) << response;
    EXPECT_FALSE(response.ends_with("]")) << response;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, LineEndTest,
    ::testing::Values(
        LineEndCase{"HeadInBareLfsWithTheVisitorsForwardedLines",
                    "GET /lf HTTP/1.1\nX-Forwarded-Proto: https\nHost: {host}\nX-Forwarded-For: 203.0.113.7\n\n",
                    "GET /lf HTTP/1.1\nHost: {host}\nX-Forwarded-For: 203.0.113.7, 127.0.0.1\r\n"
                    "X-Forwarded-Proto: http\r\n\n",
                    "HTTP/1.1 200 OK", "hello, tunnel"},
        LineEndCase{"HeadInBareLfsWithABody", "POST /lf HTTP/1.1\nHost: {host}\nContent-Length: 5\n\nhello",
                    "POST /lf HTTP/1.1\nHost: {host}\nContent-Length: 5\n" + forwardedFromLoopback + "\nhello",
                    "HTTP/1.1 200 OK", "hello, tunnel"},
        LineEndCase{"ChunkExtensionEndsInBareLf",
                    "POST /up HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n5;ext\nhello\r\n0\r\n\r\n",
                    "POST /up HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n" + forwardedFromLoopback +
                        "\r\n5;ext",
                    "HTTP/1.1 400 Bad Request", "<p>The request's chunked body is malformed.</p>\n"}),
    CaseName{});

// ---------------------------------------------------------------------------
// An address's share of unfinished heads in bytes (256 KiB): each head
// below its port's limit, and more than the reader's buffer, so the gateway
// counts it as it comes.

struct ShareCase {
    const char* name;
    bool approvalPort;      // else the public port
    std::size_t headBytes;  // each unfinished head
    int held;               // so many fit the share; one more crosses it
    std::string refusal;    // what the refused one reads before the close
};

class ByteShareTest : public EdgesTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ByteShareTest, OneAddressFillsItsShareAndGetsItBackAsHeadsEnd)
{
    const ShareCase& c = GetParam();
    startGateway();
    const int port = c.approvalPort ? webPort : publicPort;
    const std::string start =
        "GET / HTTP/1.1\r\nHost: " + (c.approvalPort ? webHost() : publicHost("nobody")) + "\r\nX-Fill: ";
    const std::string unfinished = start + std::string(c.headBytes - start.size(), 'f');
    const std::string whole = unfinished + "\r\n\r\n";
    auto sentFrom = [&](const std::string& source, const std::string& bytes) {
        OwnedFd conn = connectFrom(source, port);
        sendAll(conn.fd, bytes);
        return conn;
    };
    // One more than fit: whichever the gateway reads last crosses the
    // share, and the others then fit.
    std::vector<OwnedFd> heads;
    std::vector<pollfd> ready;
    for (int i = 0; i <= c.held; ++i) {
        heads.push_back(sentFrom(stranger, unfinished));
        ready.push_back(pollfd{heads.back().fd, POLLIN, 0});
    }
    ASSERT_EQ(::poll(ready.data(), ready.size(), static_cast<int>(std::chrono::milliseconds(patience).count())), 1)
        << "heads answered or closed, of " << heads.size();
    const auto refused = std::find_if(heads.begin(), heads.end(), [&](const OwnedFd& head) {
        return std::find_if(ready.begin(), ready.end(), [&](const pollfd& p) {
                   return p.fd == head.fd && p.revents != 0;
               }) != ready.end();
    });
    const Drained ending = readUntilClose(refused->fd, patience);
    EXPECT_FALSE(ending.timedOut);
    EXPECT_EQ(ending.bytes.substr(0, c.refusal.size()), c.refusal);
    if (c.refusal.empty()) {
        EXPECT_EQ(ending.bytes, "");
    }
    heads.erase(refused);

    // Another address's head of the same size is served meanwhile.
    OwnedFd other = sentFrom(visitor, whole);
    EXPECT_EQ(statusLine(readToClose(other.fd)), "HTTP/1.1 404 Not Found");

    // A head that ends gives its bytes back: the stranger's next one, as
    // large, is read whole and answered.
    sendAll(heads.front().fd, "\r\n\r\n");
    EXPECT_EQ(statusLine(readToClose(heads.front().fd)), "HTTP/1.1 404 Not Found");
    OwnedFd again = sentFrom(stranger, whole);
    EXPECT_EQ(statusLine(readToClose(again.fd)), "HTTP/1.1 404 Not Found");
}

// 4 of 60 KiB on the public port (heads to 64 KiB); 32 of 8000 bytes on the
// approval page's (to 8 KiB), where the share runs out long before the 64
// connections an address may hold.
INSTANTIATE_TEST_SUITE_P(
    Edges, ByteShareTest,
    ::testing::Values(ShareCase{"PublicPort", false, 60 * 1024, 4, "HTTP/1.1 503 Service Unavailable\r\n"},
                      ShareCase{"ApprovalPagePort", true, 8000, 32, ""}),
    CaseName{});

// ---------------------------------------------------------------------------
// The connection cap and the open-files limit.

// Asked for more connections than its descriptors allow, the gateway caps
// them at what its limit allows (once it has raised its soft limit to the
// hard one), less the 64 it keeps back. At the cap it still serves a
// visitor already in, and closes each new connection at once instead of
// holding it until accepts fail.
//
// "New" is the order in which the gateway counts connections, which is the
// order they arrive only on one event loop: on several, a loop can take the
// 193rd from the kernel and count it while another has taken an earlier one
// and not yet counted it (the threads test checks the cap on several
// loops, by number alone). The strangers' 191 stay within their addresses'
// shares of unfinished heads (64 each) and of the cap (48 each), so none
// is refused or answered and closed, and
// the opening deadlines are far off: all 192 stay open until the test ends.
TEST_F(EdgesTest, ConnectionCapIsLoweredToWhatTheOpenFilesLimitAllows)
{
    {
        LongOpeningDeadlines deadlines;
        startGateway({"-max-connections", "100000", "-threads", "1"}, 64, 256);
    }
    EXPECT_NE(startupLog.find(logged("At most 192 connections open at once")), std::string::npos) << startupLog;

    const int idle = descriptorCount(gateway.pid);
    OwnedFd first = connectFrom(visitor, publicPort);
    std::vector<OwnedFd> open;
    for (int i = 1; i < 192; ++i) open.push_back(connectFrom(strangers[(i - 1) % strangers.size()], publicPort));
    ASSERT_EQ(awaitDescriptors(gateway.pid, idle + 192, patience), idle + 192);
    // From an address with room in its shares: only the cap refuses them.
    for (int i = 0; i < 16; ++i) {
        OwnedFd over = connectFrom(latecomer, publicPort);
        const Drained ending = readUntilClose(over.fd, patience);
        ASSERT_FALSE(ending.timedOut) << "connection " << 193 + i << " was held";
        EXPECT_EQ(ending.bytes, "") << "connection " << 193 + i;
    }
    EXPECT_TRUE(stillOpen(open));
    sendAll(first.fd, "GET / HTTP/1.1\r\nHost: " + publicHost("nobody") + "\r\n\r\n");
    EXPECT_EQ(statusLine(readToClose(first.fd)), "HTTP/1.1 404 Not Found");
    ASSERT_TRUE(waitForOutput(gateway, "Connection cap reached", patience, true)) << gateway.err;
    EXPECT_EQ(maskLogTimes(gateway.err).substr(startupLog.size()),
              logged("Connection cap reached: 192 connections open (-max-connections); new connections are closed "
                     "until some end"));
}

}  // namespace
