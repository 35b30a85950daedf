// Who a visitor is, over plain http and https alike: the lockout after
// wrong authtokens on the approval page, the rate of requests for names
// that are not online, the forwarded headers, and what a trusted reverse
// proxy in front says about them. Each row runs over both schemes. In the
// private network all of 127/8 is the loopback, so one test is several
// visitors; 127.0.0.5 plays the reverse proxy.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/http.hpp"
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
const std::string proxy = "127.0.0.5";
const std::string otherPeer = "127.0.0.6";
const std::vector<std::string> trustProxy{"-trusted-proxy", proxy};

// Each row of `rows` once per scheme, named after it.
template <class Case>
std::vector<Case> overBothSchemes(const std::vector<Case>& rows)
{
    std::vector<Case> out;
    for (const Scheme scheme : {Scheme::http, Scheme::https})
        for (Case row : rows) {
            row.scheme = scheme;
            row.name += scheme == Scheme::https ? "OverHttps" : "OverHttp";
            out.push_back(row);
        }
    return out;
}

std::string statusLine(const Drained& got) { return got.bytes.substr(0, got.bytes.find("\r\n") + 2); }

// "X-Forwarded-For: VALUE\r\n" for a visitor that claims VALUE; empty for none.
std::string claiming(const std::string& forwardedFor)
{
    return forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n";
}

class VisitorsTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only); }

    void start(Scheme scheme, std::vector<std::string> options)
    {
        ASSERT_EQ(gateway.start(scheme, std::move(options)), "");
    }

    // A REGISTER line from 127.0.0.1 waiting for approval; its session id.
    std::string waitingSession(const std::string& name)
    {
        held.emplace_back(connectFrom("127.0.0.1", gateway.running.controlPort));
        sendAll(held.back().fd, "REGISTER " + name + "\n");
        std::smatch match;
        const std::string line = readLineFd(held.back().fd, patience);
        EXPECT_TRUE(std::regex_match(line, match, std::regex("PENDING_AUTH ([0-9a-f]{32})\n"))) << line;
        return match.size() > 1 ? std::string(match[1]) : std::string();
    }

    // A sign-in on the approval page at the domain from `source` (which
    // adds `headers`) for `session` with `token`: the answer's status.
    int signIn(const std::string& source, const std::string& headers, const std::string& session,
               const std::string& token)
    {
        const std::string host = gateway.host("");
        const Drained page = gateway.visit(
            source, "GET /developer-tunnels/auth?session=" + session + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                        headers + "\r\n");
        std::smatch secret;
        if (!std::regex_search(page.bytes, secret, std::regex("name=\"secret\" value=\"([0-9a-f]+)\""))) {
            ADD_FAILURE() << "no sign-in form: " << page.bytes;
            return 0;
        }
        const std::string form =
            "session=" + session + "&secret=" + std::string(secret[1]) + "&token=" + token + "&decision=approve";
        const Drained answer =
            gateway.visit(source, "POST /developer-tunnels/auth HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                                      "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
        EXPECT_TRUE(answer.eof) << "the answer did not end";
        return parseResponse(answer.bytes).status;
    }

    // Ten wrong tokens from `source` (with `headers`), five on each of two
    // sessions, as the page allows five a session.
    void guessTenTimes(const std::string& source, const std::string& headers)
    {
        for (const std::string name : {"guess-one", "guess-two"}) {
            const std::string session = waitingSession(name);
            for (int guess = 0; guess < 5; ++guess)
                EXPECT_EQ(signIn(source, headers, session, "tvt_guess"), 403) << name << " " << guess;
        }
    }

    Drained unknownName(const std::string& source, const std::string& headers)
    {
        return gateway.visit(source, "GET / HTTP/1.1\r\nHost: " + gateway.host("nobody") + "\r\n" + headers + "\r\n");
    }

    // The same request for the tunnel startTunnel put online.
    Drained onlineName(const std::string& source, const std::string& headers)
    {
        return gateway.visit(source, "GET / HTTP/1.1\r\nHost: " + gateway.host("site") + "\r\n" + headers + "\r\n");
    }

    SchemeGateway gateway;
    std::vector<OwnedFd> held;
};

// --- The lockout on the approval page --------------------------------------

struct LockoutCase {
    std::string name;
    bool trusted;               // with -trusted-proxy 127.0.0.5
    std::string guesser;        // the address of the ten wrong tokens
    std::string guesserClaims;  // its X-Forwarded-For, if any
    std::string other;          // then signs in with the right token
    std::string otherClaims;
    int otherStatus;            // 200 when it is another visitor, 429 when the same
    Scheme scheme = Scheme::http;
};

class LockoutTest : public VisitorsTest, public ::testing::WithParamInterface<LockoutCase> {};

// After ten wrong tokens the guesser's visitor is refused even the right
// one, while another visitor signs in and puts its tunnel online.
TEST_P(LockoutTest, TenWrongTokensLockOutTheGuesserAlone)
{
    const LockoutCase& c = GetParam();
    std::vector<std::string> options{"-tokens", "tvt_team"};
    if (c.trusted) options.insert(options.end(), trustProxy.begin(), trustProxy.end());
    start(c.scheme, options);
    guessTenTimes(c.guesser, claiming(c.guesserClaims));
    EXPECT_EQ(signIn(c.guesser, claiming(c.guesserClaims), waitingSession("later"), "tvt_team"), 429);

    const std::string session = waitingSession("app");
    const int sessionHolder = held.back().fd;
    EXPECT_EQ(signIn(c.other, claiming(c.otherClaims), session, "tvt_team"), c.otherStatus);
    if (c.otherStatus == 200) {
        EXPECT_EQ(readLineFd(sessionHolder, patience), "SUCCESS app\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Visitors, LockoutTest,
    ::testing::ValuesIn(overBothSchemes<LockoutCase>({
        LockoutCase{"StrangerAndOperator", false, "127.0.0.3", "", "127.0.0.4", "", 200},
        LockoutCase{"TwoVisitorsThroughTheTrustedProxy", true, proxy, "192.0.2.7", proxy, "192.0.2.8", 200},
        // The proxy's visitors are not told apart unless it is trusted.
        LockoutCase{"TwoVisitorsThroughAnUntrustedProxy", false, proxy, "192.0.2.7", proxy, "192.0.2.8", 429},
        // Another peer's claims are not believed, whatever it says.
        LockoutCase{"PeerThatIsNoProxyClaimsOthers", true, otherPeer, "192.0.2.7", otherPeer, "192.0.2.8", 429},
        // Nor can it lock out the visitor it names.
        LockoutCase{"PeerThatIsNoProxyNamesAVisitor", true, otherPeer, "192.0.2.7", proxy, "192.0.2.7", 200},
    })),
    CaseName{});

// --- Requests for names that are not online ---------------------------------

struct SweepCase {
    std::string name;
    bool trusted;
    std::string sweeper;
    std::string sweeperClaims;
    std::string other;
    std::string otherClaims;
    int otherStatus;  // 404 for another visitor, 429 for the same one
    Scheme scheme = Scheme::http;
};

class SweepTest : public VisitorsTest, public ::testing::WithParamInterface<SweepCase> {};

// A burst of 20 unknown names is answered 404; the 21st, 429 with the
// wait, and so is a name that is online, byte for byte: past its budget
// a sweeper cannot tell online from offline. Another visitor still
// learns the name is not online, and reaches the one that is.
TEST_P(SweepTest, BurstOfTwentyThenTooManyRequestsForEveryName)
{
    const SweepCase& c = GetParam();
    std::vector<std::string> options;
    if (c.trusted) options = trustProxy;
    start(c.scheme, options);
    LocalSite site;
    ASSERT_EQ(gateway.startTunnel(site.port()), "");
    // Within the budget an online name is served, and costs none of it.
    EXPECT_EQ(onlineName(c.sweeper, claiming(c.sweeperClaims)).bytes, LocalSite::answer);
    for (int i = 0; i < 20; ++i) {
        const Drained answer = unknownName(c.sweeper, claiming(c.sweeperClaims));
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found\r\n") << i;
        EXPECT_TRUE(answer.eof) << i;
    }
    const Drained refused = unknownName(c.sweeper, claiming(c.sweeperClaims));
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 429 Too Many Requests\r\n");
    EXPECT_EQ(headerValue(parseResponse(refused.bytes).head, "Retry-After"), "10");
    EXPECT_TRUE(refused.eof);
    const Drained online = onlineName(c.sweeper, claiming(c.sweeperClaims));
    EXPECT_EQ(online.bytes, refused.bytes);
    EXPECT_TRUE(online.eof);
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(parseResponse(unknownName(c.other, claiming(c.otherClaims))).status, c.otherStatus);
    EXPECT_EQ(parseResponse(onlineName(c.other, claiming(c.otherClaims))).status, c.otherStatus == 404 ? 200 : 429);
}

INSTANTIATE_TEST_SUITE_P(
    Visitors, SweepTest,
    ::testing::ValuesIn(overBothSchemes<SweepCase>({
        SweepCase{"OneAddressAndAnother", false, "127.0.0.3", "", "127.0.0.4", "", 404},
        SweepCase{"TwoVisitorsThroughTheTrustedProxy", true, proxy, "192.0.2.7", proxy, "192.0.2.8", 404},
        SweepCase{"TwoVisitorsThroughAnUntrustedProxy", false, proxy, "192.0.2.7", proxy, "192.0.2.8", 429},
        SweepCase{"PeerThatIsNoProxyClaimsOthers", true, otherPeer, "192.0.2.7", otherPeer, "192.0.2.8", 429},
    })),
    CaseName{});

// --- The forwarded headers -------------------------------------------------

struct ForwardCase {
    std::string name;
    bool trusted;
    std::string source;
    std::string headers;   // OTHER stands for the scheme the request did not come over
    std::string expected;  // the head's end as the local server gets it; SCHEME and OTHER as above
    Scheme scheme = Scheme::http;
};

std::string withSchemes(std::string text, Scheme scheme)
{
    const std::string same = schemeName(scheme);
    const std::string other = schemeName(scheme == Scheme::https ? Scheme::http : Scheme::https);
    for (auto at = text.find("SCHEME"); at != std::string::npos; at = text.find("SCHEME")) text.replace(at, 6, same);
    for (auto at = text.find("OTHER"); at != std::string::npos; at = text.find("OTHER")) text.replace(at, 5, other);
    return text;
}

class ForwardTest : public VisitorsTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardTest, LocalServerLearnsTheVisitorAndItsScheme)
{
    const ForwardCase& c = GetParam();
    start(c.scheme, c.trusted ? trustProxy : std::vector<std::string>{});
    LocalSite site;
    ASSERT_EQ(gateway.startTunnel(site.port()), "");
    const std::string request =
        "GET /who HTTP/1.1\r\nHost: " + gateway.host("site") + "\r\n" + withSchemes(c.headers, c.scheme) + "\r\n";
    Visitor visitor = gateway.visitor(c.source);
    ASSERT_TRUE(visitor.ready());
    ASSERT_TRUE(visitor.send(request));
    const Drained answer = visitor.readUntilClose(patience);
    EXPECT_EQ(answer.bytes, LocalSite::answer);
    const std::vector<std::string> requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /who HTTP/1.1\r\nHost: " + gateway.host("site") + "\r\n" +
                               withSchemes(c.expected, c.scheme));
}

INSTANTIATE_TEST_SUITE_P(
    Visitors, ForwardTest,
    ::testing::ValuesIn(overBothSchemes<ForwardCase>({
        ForwardCase{"VisitorWithoutProxy", false, "127.0.0.3", "",
                    "X-Forwarded-For: 127.0.0.3\r\nX-Forwarded-Proto: SCHEME\r\n\r\n"},
        // The list goes on as sent, nothing appended; the proxy's scheme is the visitor's.
        ForwardCase{"TrustedProxy", true, proxy, "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: OTHER\r\n",
                    "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: OTHER\r\n\r\n"},
        ForwardCase{"TrustedProxyAfterAnother", true, proxy, "X-Forwarded-For: 198.51.100.1, 192.0.2.7\r\n",
                    "X-Forwarded-For: 198.51.100.1, 192.0.2.7\r\nX-Forwarded-Proto: SCHEME\r\n\r\n"},
        ForwardCase{"TrustedProxyWithAnOddScheme", true, proxy,
                    "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: HTTPS\r\n",
                    "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: SCHEME\r\n\r\n"},
        ForwardCase{"UntrustedProxy", false, proxy, "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: OTHER\r\n",
                    "X-Forwarded-For: 192.0.2.7, 127.0.0.5\r\nX-Forwarded-Proto: SCHEME\r\n\r\n"},
        ForwardCase{"PeerThatIsNoProxy", true, otherPeer,
                    "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-Proto: OTHER\r\n",
                    "X-Forwarded-For: 192.0.2.7, 127.0.0.6\r\nX-Forwarded-Proto: SCHEME\r\n\r\n"},
    })),
    CaseName{});

// --- Strict-Transport-Security ---------------------------------------------

struct StrictCase {
    std::string name;
    Scheme scheme;
    bool webPort;         // the local approval page at localhost instead of the public port's domain
    std::string host;     // PORT stands for the port
    std::string status;
    std::string strict;   // the header's value; empty for none
};

class StrictTransportTest : public VisitorsTest, public ::testing::WithParamInterface<StrictCase> {};

// Only an answer that came over https may tell the browser to use https
// alone; a plain one could have been forged on the way.
TEST_P(StrictTransportTest, ApprovalPageOverHttpsOnly)
{
    const StrictCase& c = GetParam();
    // https served; plain http on the public and web ports.
    ASSERT_EQ(gateway.start(Scheme::https, {"-tokens", "tvt_team"}), "");
    const std::string sessionPage = "/developer-tunnels/auth?session=" + waitingSession("app");
    std::string host = c.host;
    Drained answer;
    if (c.scheme == Scheme::https) {
        host.replace(host.find("PORT"), 4, std::to_string(gateway.port()));
        answer = gateway.visit("127.0.0.3", "GET " + sessionPage + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    } else {
        const int port = c.webPort ? gateway.running.webPort : gateway.running.publicPort;
        host.replace(host.find("PORT"), 4, std::to_string(port));
        OwnedFd conn = connectFrom("127.0.0.3", port);
        sendAll(conn.fd, "GET " + sessionPage + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        answer = readUntilClose(conn.fd, patience);
    }
    EXPECT_TRUE(answer.eof);
    EXPECT_EQ(statusLine(answer), c.status);
    const std::string head = parseResponse(answer.bytes).head;
    EXPECT_EQ(headerValue(head, "Strict-Transport-Security"), c.strict) << head;
}

INSTANTIATE_TEST_SUITE_P(
    Visitors, StrictTransportTest,
    ::testing::Values(
        StrictCase{"HttpsAtTheDomain", Scheme::https, false, "example.test:PORT", "HTTP/1.1 200 OK\r\n",
                   "max-age=31536000"},
        StrictCase{"HttpAtTheDomainIsRedirected", Scheme::http, false, "example.test:PORT",
                   "HTTP/1.1 308 Permanent Redirect\r\n", ""},
        StrictCase{"HttpOnTheWebPort", Scheme::http, true, "localhost:PORT", "HTTP/1.1 200 OK\r\n", ""}),
    CaseName{});

// The plain http gateway (no certificate) serves the page at the domain,
// and never with the header.
TEST_F(VisitorsTest, ApprovalPageWithoutHttpsHasNoStrictTransport)
{
    start(Scheme::http, {"-tokens", "tvt_team"});
    const Drained answer = gateway.visit(
        "127.0.0.3", "GET /developer-tunnels/auth?session=" + waitingSession("app") + " HTTP/1.1\r\nHost: " +
                         gateway.host("") + "\r\n\r\n");
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(headerValue(parseResponse(answer.bytes).head, "Strict-Transport-Security"), "");
}

}  // namespace
