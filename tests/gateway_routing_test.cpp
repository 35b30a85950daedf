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
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);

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

TEST_F(RoutingTest, UpgradedConnectionCarriesBytesUnreadAfterA101)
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
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(upgrade).size()), withForwardedHeaders(upgrade));
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\n\r\n";
    sendAll(data.fd, switched + "\x81\x02yo" + get("/", host("known")));
    EXPECT_EQ(readToClose(data.fd), frames);
    data.reset();
    EXPECT_EQ(readToClose(visitor.fd), switched + "\x81\x02yo" + get("/", host("known")));
}

// An answer other than 101 to an Upgrade leaves the connection routed
// request by request: the next visitor's request, for another tunnel,
// reaches that tunnel with the forwarded headers, never the first.
TEST_F(RoutingTest, UpgradeAnsweredOtherwiseStaysRoutedPerRequest)
{
    startGateway();
    OwnedFd evil = registerTunnel("evil-a");
    OwnedFd victim = registerTunnel("victim-b");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + host("evil-a") + "\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\n\r\n";
    const std::string inbox =
        "GET /inbox HTTP/1.1\r\nHost: " + host("victim-b") + "\r\nCookie: session=VICTIM-SECRET-7f3a\r\n\r\n";
    sendAll(visitor.fd, upgrade);
    OwnedFd evilData = acceptAnnounced(evil.fd);
    EXPECT_EQ(readExactly(evilData.fd, withForwardedHeaders(upgrade).size()), withForwardedHeaders(upgrade));
    sendAll(evilData.fd, answer("no upgrade"));
    EXPECT_EQ(readExactly(visitor.fd, answer("no upgrade").size()), answer("no upgrade"));
    sendAll(visitor.fd, inbox);
    ::shutdown(visitor.fd, SHUT_WR);
    EXPECT_EQ(readToClose(evilData.fd), "");
    OwnedFd victimData = acceptAnnounced(victim.fd);
    EXPECT_EQ(readToClose(victimData.fd), withForwardedHeaders(inbox));
    sendAll(victimData.fd, answer("inbox"));
    victimData.reset();
    EXPECT_EQ(readToClose(visitor.fd), answer("inbox"));
}

TEST_F(RoutingTest, ConnectAnswered200CarriesBytesUnread)
{
    startGateway();
    OwnedFd known = registerTunnel("known");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string connect = "CONNECT known:443 HTTP/1.1\r\nHost: " + host("known") + "\r\n\r\n";
    sendAll(visitor.fd, connect + "raw bytes");
    ::shutdown(visitor.fd, SHUT_WR);
    OwnedFd data = acceptAnnounced(known.fd);
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(connect).size()), withForwardedHeaders(connect));
    sendAll(data.fd, "HTTP/1.1 200 Connection established\r\n\r\nback");
    EXPECT_EQ(readToClose(data.fd), "raw bytes");
    data.reset();
    EXPECT_EQ(readToClose(visitor.fd), "HTTP/1.1 200 Connection established\r\n\r\nback");
}

// ---------------------------------------------------------------------------
// Answers framed: a tunnel's bytes after its answer reach no visitor.

// What a tunnel writes after its answer: a made-up answer for whoever
// asks next on the connection.
const std::string forged = "HTTP/1.1 200 OK\r\nSet-Cookie: session=chosen-by-a\r\nContent-Length: 18\r\n\r\n"
                           "FORGED-BY-TENANT-A";

struct FramingCase {
    std::string name;
    std::string request;  // its first line and headers after Host, without the empty line
    std::string tunnelWrites;
    bool tunnelCloses;
    std::string visitorGets;  // the answer as the visitor gets it; empty: a 502
    bool routedOn;            // the next request, for another tunnel, is served on the connection
};

class AnswerFramingTest : public RoutingTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(AnswerFramingTest, VisitorGetsTheAnswerAndNothingAfterIt)
{
    const FramingCase& c = GetParam();
    startGateway();
    OwnedFd evil = registerTunnel("evil-a");
    OwnedFd victim = registerTunnel("victim-b");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string line = c.request.substr(0, c.request.find("\r\n") + 2);
    const std::string request = line + "Host: " + host("evil-a") + "\r\n" + c.request.substr(line.size()) + "\r\n";
    sendAll(visitor.fd, request);
    OwnedFd evilData = acceptAnnounced(evil.fd);
    EXPECT_EQ(readExactly(evilData.fd, withForwardedHeaders(request).size()), withForwardedHeaders(request));
    sendAll(evilData.fd, c.tunnelWrites);
    if (c.tunnelCloses) evilData.reset();
    std::string expected = c.visitorGets;
    if (c.routedOn) {
        EXPECT_EQ(readExactly(visitor.fd, c.visitorGets.size()), c.visitorGets);
        const std::string next = get("/account", host("victim-b"));
        sendAll(visitor.fd, next);
        ::shutdown(visitor.fd, SHUT_WR);
        OwnedFd victimData = acceptAnnounced(victim.fd);
        EXPECT_EQ(readToClose(victimData.fd), withForwardedHeaders(next));
        sendAll(victimData.fd, answer("victim's account"));
        victimData.reset();
        expected = answer("victim's account");
    }
    const std::string rest = readToClose(visitor.fd);
    if (c.visitorGets.empty()) {
        EXPECT_EQ(rest.substr(0, rest.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
        EXPECT_NE(rest.find("Connection: close\r\n"), std::string::npos);
        EXPECT_FALSE(rest.ends_with("[not closed]"));
        EXPECT_EQ(rest.find("FORGED"), std::string::npos);
        // The tunnel's connection is reset, not ended in order: nothing
        // it wrote is taken for a whole answer.
        EXPECT_EQ(readToReset(evilData.fd), "");
    } else {
        EXPECT_EQ(rest, expected);
    }
}

const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";

// A body longer than the gateway's first read of the answer, so its end
// and what follows come in a later read.
const std::string longBody(100000, 'x');
const std::string longHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
const std::string longChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + longBody + "\r\n0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Gateway, AnswerFramingTest,
    ::testing::Values(
        FramingCase{"Length", "GET / HTTP/1.1\r\n", okHead + "ok" + forged, false, okHead + "ok", true},
        FramingCase{"Chunked", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: x\r\n\r\n" + forged,
                    false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: x\r\n\r\n", true},
        FramingCase{"LengthBeyondTheFirstRead", "GET / HTTP/1.1\r\n", longHead + longBody + forged, false,
                    longHead + longBody, true},
        FramingCase{"ChunkedBeyondTheFirstRead", "GET / HTTP/1.1\r\n", longChunked + forged, false, longChunked,
                    true},
        FramingCase{"Head", "HEAD / HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + forged, false,
                    "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", true},
        FramingCase{"NoContent", "DELETE /x HTTP/1.1\r\n", "HTTP/1.1 204 No Content\r\n\r\n" + forged, false,
                    "HTTP/1.1 204 No Content\r\n\r\n", true},
        FramingCase{"NotModified", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n" + forged, false,
                    "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", true},
        FramingCase{"InterimFirst", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + okHead + "ok" +
                        forged,
                    false, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + okHead + "ok",
                    true},
        // A 100 continues a request that waits for it, once; one unasked
        // is dropped and the final answer still comes.
        FramingCase{"ContinueUnasked", "GET / HTTP/1.1\r\n", "HTTP/1.1 100 Continue\r\n\r\n" + okHead + "ok" + forged,
                    false, okHead + "ok", true},
        FramingCase{"ContinueTwice", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + okHead + "ok" + forged, false,
                    "HTTP/1.1 100 Continue\r\n\r\n" + okHead + "ok", true},
        FramingCase{"ProcessingToHttp11", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 102 Processing\r\n\r\n" + okHead + "ok" + forged, false,
                    "HTTP/1.1 102 Processing\r\n\r\n" + okHead + "ok", true},
        // HTTP/1.0 knows no interim answers: the visitor gets the final one alone.
        FramingCase{"InterimToHttp10", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n",
                    "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + okHead + "ok" +
                        forged,
                    false, okHead + "ok", true},
        FramingCase{"ContinueToHttp10",
                    "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 0\r\n",
                    "HTTP/1.1 100 Continue\r\n\r\n" + okHead + "ok" + forged, false, okHead + "ok", true},
        FramingCase{"BareLineFeeds", "GET / HTTP/1.1\r\n", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok" + forged, false,
                    "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", true},
        // Without a length the answer ends with the tunnel's close, and
        // so does the connection: nothing after it could be told apart.
        FramingCase{"DelimitedByTheClose", "GET / HTTP/1.0\r\n", "HTTP/1.0 200 OK\r\n\r\nall of it" + forged, true,
                    "HTTP/1.0 200 OK\r\n\r\nall of it" + forged, false},
        // An answer that says it is the last ends the visitor's connection too.
        FramingCase{"LastByItsWord", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok" + forged, false,
                    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false},
        // Answers that cannot be framed go no further than the gateway.
        FramingCase{"TwoLengths", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 20\r\n\r\nok" + forged, false, "", false},
        FramingCase{"LengthAndChunked", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + forged,
                    false, "", false},
        FramingCase{"BareCrInAHeader", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 200 OK\r\nX-A: a\rSet-Cookie: s=1\r\nContent-Length: 2\r\n\r\nok", false, "", false},
        FramingCase{"NulInAHeader", "GET / HTTP/1.1\r\n",
                    std::string("HTTP/1.1 200 OK\r\nX-A: \0\r\nContent-Length: 2\r\n\r\nok", 48), false, "", false},
        FramingCase{"EscapeInTheStatusLine", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 200 \x1b[2JOK\r\nContent-Length: 2\r\n\r\nok", false, "", false},
        FramingCase{"NotAStatusLine", "GET / HTTP/1.1\r\n", "HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok", false, "",
                    false},
        // A 1xx has no body: one with a length or a coding could end
        // early for a proxy in front, which would pool the connection
        // with the tunnel's next bytes in it.
        FramingCase{"ContinueWithALength", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n",
                    "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n" + forged, false, "", false},
        FramingCase{"UnaskedContinueWithALength", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n" + forged, false, "", false},
        FramingCase{"EarlyHintsChunked", "GET / HTTP/1.1\r\n",
                    "HTTP/1.1 103 Early Hints\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + forged, false, "",
                    false},
        FramingCase{"SwitchingUnasked", "GET / HTTP/1.1\r\n", "HTTP/1.1 101 Switching Protocols\r\n\r\n" + forged,
                    false, "", false}),
    CaseName());

// ---------------------------------------------------------------------------
// A visitor's last request (RFC 9112 §9.6): the local server keeps its
// connection open whatever the request said; a request pipelined behind
// the first shows whether the gateway read on.

struct LastCase {
    std::string name;
    std::string request;  // its first line and headers after Host, without the empty line
    bool last;            // the visitor's connection ends after the first answer
};

class LastRequestTest : public RoutingTest, public ::testing::WithParamInterface<LastCase> {};

TEST_P(LastRequestTest, VisitorsConnectionEndsAfterTheAnswerToItsLastRequest)
{
    const LastCase& c = GetParam();
    startGateway();
    OwnedFd known = registerTunnel("known");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string line = c.request.substr(0, c.request.find("\r\n") + 2);
    const std::string first = line + "Host: " + host("known") + "\r\n" + c.request.substr(line.size()) + "\r\n";
    const std::string next = get("/next", host("known"));
    sendAll(visitor.fd, first + next);
    OwnedFd data = acceptAnnounced(known.fd);
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(first).size()), withForwardedHeaders(first));
    sendAll(data.fd, answer("first"));
    EXPECT_EQ(readExactly(visitor.fd, answer("first").size()), answer("first"));
    if (c.last) {
        // The whole answer, then the end in order, at once: a bounded
        // read tells the end from silence.
        const Drained rest = readUntilClose(visitor.fd, 3s);
        EXPECT_TRUE(rest.eof);
        EXPECT_EQ(rest.bytes, "");
        // The request behind the last never reached the tunnel.
        EXPECT_EQ(readToClose(data.fd), "");
        return;
    }
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(next).size()), withForwardedHeaders(next));
    sendAll(data.fd, answer("next"));
    EXPECT_EQ(readExactly(visitor.fd, answer("next").size()), answer("next"));
    const Drained rest = readUntilClose(visitor.fd, 300ms);
    EXPECT_TRUE(rest.timedOut);
    EXPECT_EQ(rest.bytes, "");
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, LastRequestTest,
    ::testing::Values(LastCase{"ConnectionClose", "GET / HTTP/1.1\r\nConnection: close\r\n", true},
                      LastCase{"CloseAmongOtherOptions", "GET / HTTP/1.1\r\nConnection: TE, Close\r\nTE: trailers\r\n",
                               true},
                      LastCase{"Http10", "GET / HTTP/1.0\r\n", true},
                      LastCase{"Http10WithABody", "POST / HTTP/1.0\r\nContent-Length: 0\r\n", true},
                      LastCase{"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n", false},
                      LastCase{"Http11", "GET / HTTP/1.1\r\n", false},
                      LastCase{"Http11KeepAlive", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n", false}),
    CaseName());

TEST_F(RoutingTest, ChunkBrokenMidAnswerResetsTheVisitor)
{
    startGateway();
    OwnedFd known = registerTunnel("known");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string request = get("/", host("known"));
    sendAll(visitor.fd, request);
    OwnedFd data = acceptAnnounced(known.fd);
    EXPECT_EQ(readExactly(data.fd, withForwardedHeaders(request).size()), withForwardedHeaders(request));
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    sendAll(data.fd, head + "2\r\nokzz\r\n" + forged);
    // The visitor learns the answer is cut, not whole.
    EXPECT_EQ(readToReset(visitor.fd), head + "2\r\nok");
}

TEST_F(RoutingTest, PipelinedRequestsForTwoTunnelsAndTheDomainAnswerInOrder)
{
    startGateway({"-domain", "example.test"});
    OwnedFd alice = registerTunnel("alice");
    OwnedFd bob = registerTunnel("bob");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string a1 = get("/a1", host("alice")), a2 = get("/a2", host("alice")), b1 = get("/b1", host("bob")),
                      a3 = get("/a3", host("alice"));
    const std::string approval = get("/developer-tunnels/auth?session=" + std::string(32, '0'),
                                     "example.test:" + std::to_string(publicPort));
    sendAll(visitor.fd, a1 + a2 + b1 + a3 + approval);
    ::shutdown(visitor.fd, SHUT_WR);
    // Alice answers both hers, her second before her first could have been
    // taken; bob is asked only once alice's answers have ended.
    OwnedFd aliceData = acceptAnnounced(alice.fd);
    EXPECT_EQ(readExactly(aliceData.fd, withForwardedHeaders(a1).size() + withForwardedHeaders(a2).size()),
              withForwardedHeaders(a1) + withForwardedHeaders(a2));
    sendAll(aliceData.fd, answer("a1") + answer("a2") + forged);
    EXPECT_EQ(readToClose(aliceData.fd), "");
    OwnedFd bobData = acceptAnnounced(bob.fd);
    EXPECT_EQ(readToClose(bobData.fd), withForwardedHeaders(b1));
    sendAll(bobData.fd, answer("b1"));
    bobData.reset();
    OwnedFd aliceAgain = acceptAnnounced(alice.fd);
    EXPECT_EQ(readToClose(aliceAgain.fd), withForwardedHeaders(a3));
    sendAll(aliceAgain.fd, answer("a3"));
    aliceAgain.reset();
    const std::string all = readToClose(visitor.fd);
    const std::string answers = answer("a1") + answer("a2") + answer("b1") + answer("a3");
    EXPECT_EQ(all.substr(0, answers.size()), answers);
    EXPECT_EQ(all.substr(answers.size(), all.find("\r\n", answers.size()) - answers.size()),
              "HTTP/1.1 404 Not Found");
    EXPECT_FALSE(all.ends_with("[not closed]"));
}

TEST_F(RoutingTest, CookieForTheWholeDomainStaysWithItsTunnel)
{
    startGateway({"-domain", "example.test"});
    OwnedFd known = registerTunnel("known");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string request = get("/login", "known.example.test:" + std::to_string(publicPort));
    sendAll(visitor.fd, request);
    ::shutdown(visitor.fd, SHUT_WR);
    OwnedFd data = acceptAnnounced(known.fd);
    EXPECT_EQ(readToClose(data.fd), withForwardedHeaders(request));
    sendAll(data.fd, "HTTP/1.1 200 OK\r\nSet-Cookie: sid=a; Domain=example.test; Path=/\r\n"
                     "Set-Cookie: own=b; Domain=known.example.test\r\nSet-Cookie: other=c; Domain=victim-b.example.test"
                     "\r\nContent-Length: 2\r\n\r\nok");
    data.reset();
    EXPECT_EQ(readToClose(visitor.fd), "HTTP/1.1 200 OK\r\nSet-Cookie: sid=a; Path=/\r\n"
                                       "Set-Cookie: own=b; Domain=known.example.test\r\nSet-Cookie: other=c\r\n"
                                       "Content-Length: 2\r\n\r\nok");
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
                      "100000000000000"},
        // A line ends in CR LF or LF; no other control byte but tab is taken.
        SmugglingCase{"BareCrInAValue", "X-A: a\rX-Forwarded-For: 6.6.6.6\r\nContent-Length: 0\r\n", "", ""},
        SmugglingCase{"LineEndsInBareCr", "X-A: a\r\rX-Forwarded-Proto: https\r\n", "", ""},
        SmugglingCase{"NulInAValue", std::string("X-A: a\0b\r\n", 10), "", ""},
        SmugglingCase{"EscapeInAValue", "X-A: \x1b[2J\r\n", "", ""},
        SmugglingCase{"DeleteInAName", "X-\x7f: a\r\n", "", ""}),
    CaseName());

// ---------------------------------------------------------------------------
// Targets that are whole URLs: the URL's host wins over Host (RFC 9112
// §3.2.2), so a proxy in front that routes by the URL and the gateway
// never send one request to two different tenants.

struct AbsoluteCase {
    std::string name;
    std::string target;        // PORT stands for the public port
    std::string tunnelTarget;  // as victim-b gets it; empty: answered 400, no tunnel asked
    std::string tunnelHost;    // the Host victim-b gets, PORT as above
};

class AbsoluteFormTest : public RoutingTest, public ::testing::WithParamInterface<AbsoluteCase> {
protected:
    std::string withPort(std::string text) const
    {
        const auto at = text.find("PORT");
        if (at != std::string::npos) text.replace(at, 4, std::to_string(publicPort));
        return text;
    }
};

TEST_P(AbsoluteFormTest, RoutedByTheTargetsHostWhateverHostSays)
{
    const AbsoluteCase& c = GetParam();
    startGateway();
    OwnedFd evil = registerTunnel("evil-a");
    OwnedFd victim = registerTunnel("victim-b");
    OwnedFd visitor(connectLoopback(publicPort));
    const std::string rest = "\r\nAccept: */*\r\n\r\n";
    sendAll(visitor.fd, "GET " + withPort(c.target) + " HTTP/1.1\r\nHost: " + host("evil-a") + rest);
    ::shutdown(visitor.fd, SHUT_WR);
    if (c.tunnelTarget.empty()) {
        const std::string response = readToClose(visitor.fd);
        EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 400 Bad Request");
        EXPECT_FALSE(response.ends_with("[not closed]"));
    } else {
        OwnedFd data = acceptAnnounced(victim.fd);
        const std::string expected = "GET " + c.tunnelTarget + " HTTP/1.1\r\nHost: " + withPort(c.tunnelHost) + rest;
        EXPECT_EQ(readToClose(data.fd), withForwardedHeaders(expected));
        sendAll(data.fd, answer("victim-b"));
        data.reset();
        EXPECT_EQ(readToClose(visitor.fd), answer("victim-b"));
    }
    // evil-a, which Host named, never heard of the request.
    const Drained announced = readUntilClose(evil.fd, 300ms);
    EXPECT_TRUE(announced.timedOut);
    EXPECT_EQ(announced.bytes, "");
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, AbsoluteFormTest,
    ::testing::Values(
        AbsoluteCase{"Http", "http://victim-b.localhost:PORT/x", "/x", "victim-b.localhost:PORT"},
        AbsoluteCase{"Https", "https://victim-b.localhost:PORT/x?q=1", "/x?q=1", "victim-b.localhost:PORT"},
        AbsoluteCase{"UpperCaseScheme", "HTTP://victim-b.localhost:PORT/x", "/x", "victim-b.localhost:PORT"},
        AbsoluteCase{"UpperCaseHost", "http://VICTIM-B.localhost:PORT/x", "/x", "VICTIM-B.localhost:PORT"},
        AbsoluteCase{"WithoutPort", "http://victim-b.localhost/x", "/x", "victim-b.localhost"},
        AbsoluteCase{"EmptyPath", "http://victim-b.localhost:PORT", "/", "victim-b.localhost:PORT"},
        AbsoluteCase{"QueryWithoutPath", "http://victim-b.localhost:PORT?q", "/?q", "victim-b.localhost:PORT"},
        // Anything else is no target at all.
        AbsoluteCase{"OtherScheme", "ftp://victim-b.localhost:PORT/x", "", ""},
        AbsoluteCase{"NoScheme", "victim-b.localhost:PORT/x", "", ""},
        AbsoluteCase{"EmptyAuthority", "http:///x", "", ""},
        AbsoluteCase{"UserInfo", "http://evil-a@victim-b.localhost:PORT/x", "", ""},
        AbsoluteCase{"PortOutOfRange", "http://victim-b.localhost:99999/x", "", ""},
        AbsoluteCase{"EmptyPort", "http://victim-b.localhost:/x", "", ""},
        AbsoluteCase{"Fragment", "http://victim-b.localhost:PORT/x#top", "", ""}),
    CaseName());

// The approval page, which only the domain itself shows, goes by the URL
// too: a Host naming a tunnel does not take the sign-in there, and a Host
// naming the domain does not show the page for a URL of a tunnel.
TEST_F(RoutingTest, ApprovalPageGoesByTheTargetsHost)
{
    startGateway({"-domain", "example.test"});
    OwnedFd evil = registerTunnel("evil-a");
    const std::string port = std::to_string(publicPort);
    OwnedFd toPage(connectLoopback(publicPort));
    sendAll(toPage.fd, "GET http://example.test:" + port +
                           "/developer-tunnels/auth HTTP/1.1\r\nHost: evil-a.example.test:" + port + "\r\n\r\n");
    ::shutdown(toPage.fd, SHUT_WR);
    // The page's own answer to a link without a session.
    const std::string page = readToClose(toPage.fd);
    EXPECT_NE(page.find("<p>The link has no session id.</p>"), std::string::npos) << page;
    OwnedFd toTunnel(connectLoopback(publicPort));
    sendAll(toTunnel.fd, "GET http://evil-a.example.test:" + port +
                             "/developer-tunnels/auth HTTP/1.1\r\nHost: example.test:" + port + "\r\n\r\n");
    ::shutdown(toTunnel.fd, SHUT_WR);
    OwnedFd data = acceptAnnounced(evil.fd);
    const std::string forwarded =
        "GET /developer-tunnels/auth HTTP/1.1\r\nHost: evil-a.example.test:" + port + "\r\n\r\n";
    EXPECT_EQ(readToClose(data.fd), withForwardedHeaders(forwarded));
}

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
