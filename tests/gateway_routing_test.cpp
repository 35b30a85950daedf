// The gateway's public port as a reverse proxy in front of it uses it:
// many requests, for many hosts, over one connection. Each request goes
// where its own Host says, framed by its own length, with headers the
// local server can trust; requests whose length two parties could read
// differently go nowhere. Tunnel clients are played over raw sockets, so
// the exact bytes a tunnel receives are seen.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/local_gateway.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

constexpr auto patience = 10s;

// What the gateway adds to a head from a visitor on 127.0.0.1.
const std::string forwardedFromLoopback = "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n";

// What comes until the peer closes; a peer that has not closed within
// the patience leaves a mark that no expected text has.
std::string readToClose(int fd)
{
    const Drained drained = readUntilClose(fd, patience);
    return drained.eof ? drained.bytes : drained.bytes + "[not closed]";
}

// What came before a reset: the way a peer learns that what it was sent
// is incomplete. An orderly end or silence is marked.
std::string readToReset(int fd)
{
    const Drained drained = readUntilClose(fd, patience);
    if (drained.eof) return drained.bytes + "[ended in order]";
    return drained.timedOut ? drained.bytes + "[not ended]" : drained.bytes;
}

std::string answer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class RoutingTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (gateway.pid > 0) stopProgram(gateway);
    }

    void startGateway(std::vector<std::string> options = {})
    {
        LocalGateway started = startLocalGateway(options);
        gateway = std::move(started.process);
        controlPort = started.controlPort, publicPort = started.publicPort;
        ASSERT_GT(controlPort, 0) << gateway.err;
        ASSERT_GT(publicPort, 0) << gateway.err;
    }

    OwnedFd registerTunnel(const std::string& name) { return registerRawTunnel(controlPort, name); }

    // The data connection for the next announcement on `control`.
    OwnedFd acceptAnnounced(int control) { return testing_support::acceptAnnounced(controlPort, control); }

    std::string host(const std::string& name) const { return name + ".localhost:" + std::to_string(publicPort); }

    std::string get(const std::string& target, const std::string& hostName) const
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + hostName + "\r\n\r\n";
    }

    Process gateway;
    int controlPort = 0;
    int publicPort = 0;
};

// ---------------------------------------------------------------------------
// Routing request by request.

TEST_F(RoutingTest, OneConnectionCarriesRequestsForTwoTunnelsAndTheDomain)
{
    startGateway({"-domain", "example.test"});
    OwnedFd alice = registerTunnel("alice");
    OwnedFd mallory = registerTunnel("mallory");
    OwnedFd visitor(connectLoopback(publicPort));

    // Two requests for mallory share its bridge: a chunked upload and a
    // body that looks like a request for alice, which is only a body.
    const std::string chunkedHead =
        "POST /up HTTP/1.1\r\nHost: " + host("mallory") + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunkedBody = "5;note=x\r\nhello\r\n0\r\nTrailer: t\r\n\r\n";
    const std::string inner = get("/inner", host("alice"));
    const std::string lengthHead =
        "POST /text HTTP/1.1\r\nHost: " + host("mallory") + "\r\nContent-Length: " + std::to_string(inner.size()) +
        "\r\n\r\n";
    sendAll(visitor.fd, chunkedHead + chunkedBody + lengthHead + inner);
    OwnedFd malloryData = acceptAnnounced(mallory.fd);
    const std::string malloryGets =
        withForwardedHeaders(chunkedHead) + chunkedBody + withForwardedHeaders(lengthHead) + inner;
    EXPECT_EQ(readExactly(malloryData.fd, malloryGets.size()), malloryGets);
    sendAll(malloryData.fd, answer("m1") + answer("m2"));
    EXPECT_EQ(readExactly(visitor.fd, answer("m1").size() + answer("m2").size()), answer("m1") + answer("m2"));

    // A request for alice ends mallory's part: mallory sees the end of the
    // requests and nothing of alice's.
    const std::string forAlice = get("/a", host("alice"));
    sendAll(visitor.fd, forAlice);
    EXPECT_EQ(readToClose(malloryData.fd), "");
    malloryData.reset();
    OwnedFd aliceData = acceptAnnounced(alice.fd);
    EXPECT_EQ(readExactly(aliceData.fd, withForwardedHeaders(forAlice).size()), withForwardedHeaders(forAlice));
    sendAll(aliceData.fd, answer("alice"));
    EXPECT_EQ(readExactly(visitor.fd, answer("alice").size()), answer("alice"));

    // The operator's sign-in for the domain is the gateway's own page.
    const std::string form = "session=" + std::string(32, '0') + "&secret=s&token=tvt_secret&decision=approve";
    sendAll(visitor.fd, "POST /developer-tunnels/auth HTTP/1.1\r\nHost: example.test:" + std::to_string(publicPort) +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(readToClose(aliceData.fd), "");
    aliceData.reset();
    const std::string page = readToClose(visitor.fd);
    EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_NE(page.find("Unknown authorization request"), std::string::npos) << page;
    EXPECT_FALSE(page.ends_with("[not closed]"));
}

TEST_F(RoutingTest, SameTunnelKeepsItsBridgeUntilTheVisitorEnds)
{
    startGateway();
    OwnedFd known = registerTunnel("known");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string first = get("/1", host("known")), second = get("/2", host("known"));
    sendAll(visitor.fd, first);
    OwnedFd data = acceptAnnounced(known.fd);
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(first).size()), withForwardedHeaders(first));
    sendAll(data.fd, answer("one"));
    EXPECT_EQ(readExactly(visitor.fd, answer("one").size()), answer("one"));
    // The second request comes over the same data connection; the
    // visitor's end reaches the tunnel, whose last answer still comes back.
    sendAll(visitor.fd, second);
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(second).size()), withForwardedHeaders(second));
    ::shutdown(visitor.fd, SHUT_WR);
    EXPECT_EQ(readToClose(data.fd), "");
    sendAll(data.fd, answer("two"));
    data.reset();
    EXPECT_EQ(readToClose(visitor.fd), answer("two"));
}

TEST_F(RoutingTest, UnknownHostAfterATunnelsRequestIsRefusedAfterItsAnswer)
{
    startGateway();
    OwnedFd known = registerTunnel("known");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string first = get("/", host("known"));
    sendAll(visitor.fd, first + get("/", host("nobody")));
    OwnedFd data = acceptAnnounced(known.fd);
    // Only the first request, then the end of the requests.
    EXPECT_EQ(readToClose(data.fd), withForwardedHeaders(first));
    sendAll(data.fd, answer("known"));
    data.reset();
    const std::string rest = readToClose(visitor.fd);
    EXPECT_EQ(rest.substr(0, answer("known").size() + 24), answer("known") + "HTTP/1.1 404 Not Found\r\n");
    EXPECT_FALSE(rest.ends_with("[not closed]"));
}

TEST_F(RoutingTest, UpgradedConnectionCarriesBytesUnread)
{
    startGateway();
    OwnedFd known = registerTunnel("known");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + host("known") + "\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\n\r\n";
    // After the upgrade, what looks like a head for another host is data.
    const std::string frames = get("/", host("other")) + "\x81\x02hi";
    sendAll(visitor.fd, upgrade + frames);
    ::shutdown(visitor.fd, SHUT_WR);
    OwnedFd data = acceptAnnounced(known.fd);
    EXPECT_EQ(readToClose(data.fd), withForwardedHeaders(upgrade) + frames);
}

// ---------------------------------------------------------------------------
// Requests whose end is ambiguous.

struct SmugglingCase {
    std::string name;
    std::string headers;  // after Host, each line ending in CR LF
    std::string body;
    std::string tunnelGets;  // after the forwarded head; empty: the tunnel is never asked
};

class SmugglingTest : public RoutingTest, public ::testing::WithParamInterface<SmugglingCase> {};

TEST_P(SmugglingTest, AnsweredBadRequestAndClosed)
{
    const SmugglingCase& c = GetParam();
    startGateway();
    OwnedFd known = registerTunnel("known");
    const std::string head = "POST / HTTP/1.1\r\nHost: " + host("known") + "\r\n" + c.headers + "\r\n";
    const std::string follower = get("/next", host("known"));
    OwnedFd visitor(connectLoopback(publicPort));
    sendAll(visitor.fd, head + c.body + follower);
    if (!c.tunnelGets.empty()) {
        OwnedFd data = acceptAnnounced(known.fd);
        // Reset, so the tunnel never takes the cut body for a whole one.
        EXPECT_EQ(readToReset(data.fd), withForwardedHeaders(head) + c.tunnelGets);
    }
    const std::string response = readToClose(visitor.fd);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
    EXPECT_FALSE(response.ends_with("[not closed]"));

    // The next announcement is a later visitor's: the refused request and
    // the one behind it never asked for a data connection.
    OwnedFd later(connectLoopback(publicPort));
    const std::string laterRequest = get("/later", host("known"));
    sendAll(later.fd, laterRequest);
    OwnedFd data = acceptAnnounced(known.fd);
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(laterRequest).size()), withForwardedHeaders(laterRequest));
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, SmugglingTest,
    ::testing::Values(
        SmugglingCase{"LengthAndChunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", ""},
        SmugglingCase{"ChunkedAndLength", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "0\r\n\r\n", ""},
        SmugglingCase{"TwoDifferentLengths", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", ""},
        SmugglingCase{"LengthListThatDisagrees", "Content-Length: 3, 4\r\n", "abcd", ""},
        SmugglingCase{"SignedLength", "Content-Length: +3\r\n", "abc", ""},
        SmugglingCase{"ChunkedNotLast", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n", ""},
        SmugglingCase{"ChunkedTwice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
                      ""},
        SmugglingCase{"ChunkSizeNotHex", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\nzz\r\n", "3\r\nabc\r\n"},
        SmugglingCase{"ChunkSizeWithSpace", "Transfer-Encoding: chunked\r\n", "3 \r\nabc\r\n0\r\n\r\n", "3"},
        SmugglingCase{"ChunkLongerThanItsSize", "Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n",
                      "3\r\nabc"},
        SmugglingCase{"ChunkLineEndsInBareLf", "Transfer-Encoding: chunked\r\n", "3\nabc\r\n0\r\n\r\n", "3"},
        SmugglingCase{"ChunkSizeOverflows", "Transfer-Encoding: chunked\r\n", "10000000000000000\r\n",
                      "100000000000000"}),
    CaseName());

// ---------------------------------------------------------------------------
// The forwarded headers.

struct ForwardedCase {
    std::string name;
    std::string visitorHeaders;  // after Host
    std::string tunnelHeaders;   // after Host, as the tunnel gets them
};

class ForwardedTest : public RoutingTest, public ::testing::WithParamInterface<ForwardedCase> {};

TEST_P(ForwardedTest, TunnelGetsTheVisitorsAddressAndTheScheme)
{
    const ForwardedCase& c = GetParam();
    startGateway();
    OwnedFd known = registerTunnel("known");
    const std::string start = "GET /f HTTP/1.1\r\nHost: " + host("known") + "\r\n";
    OwnedFd visitor(connectLoopback(publicPort));
    sendAll(visitor.fd, start + c.visitorHeaders + "\r\n");
    ::shutdown(visitor.fd, SHUT_WR);
    OwnedFd data = acceptAnnounced(known.fd);
    EXPECT_EQ(readToClose(data.fd), start + c.tunnelHeaders + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, ForwardedTest,
    ::testing::Values(
        ForwardedCase{"NoneSent", "Accept: */*\r\n", "Accept: */*\r\n" + forwardedFromLoopback},
        ForwardedCase{"VisitorsListIsKept", "X-Forwarded-For: 203.0.113.7, 198.51.100.2\r\nAccept: */*\r\n",
                      "Accept: */*\r\nX-Forwarded-For: 203.0.113.7, 198.51.100.2, 127.0.0.1\r\n"
                      "X-Forwarded-Proto: http\r\n"},
        ForwardedCase{"ListsOnSeveralLinesAreJoined",
                      "x-forwarded-for: 203.0.113.7\r\nX-Forwarded-For: 198.51.100.2\r\n",
                      "X-Forwarded-For: 203.0.113.7, 198.51.100.2, 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"},
        ForwardedCase{"VisitorsSchemeIsReplaced", "X-Forwarded-Proto: https\r\nx-forwarded-proto: https\r\n",
                      forwardedFromLoopback}),
    CaseName());

// ---------------------------------------------------------------------------
// Listening on every interface of both families.

TEST_F(RoutingTest, ListeningOnBothWildcardsServesBothFamilies)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);  // where ::1 is sure to exist
    // Fixed ports: the start-up log names the wildcard addresses, which
    // the test support does not read ports from.
    gateway = startProgram(GATEWAY_BINARY, {"-listen", "0.0.0.0,::", "-control", "8081", "-web", "3000", "-public",
                                            "8080"});
    ASSERT_TRUE(waitForOutput(gateway, "Public URLs: ", patience, true)) << gateway.err;
    ASSERT_TRUE(waitForOutput(gateway, "(0.0.0.0:8080, [::]:8080)\n", patience, true)) << gateway.err;
    controlPort = 8081, publicPort = 8080;
    OwnedFd known = registerTunnel("known");
    for (const bool v6 : {false, true}) {
        OwnedFd visitor(connectLoopback(publicPort, v6));
        const std::string request = get("/", host("known"));
        sendAll(visitor.fd, request);
        ::shutdown(visitor.fd, SHUT_WR);
        OwnedFd data = acceptAnnounced(known.fd);
        const std::string from = v6 ? "::1" : "127.0.0.1";
        EXPECT_EQ(readToClose(data.fd), withForwardedHeaders(request, from));
    }
}

}  // namespace
