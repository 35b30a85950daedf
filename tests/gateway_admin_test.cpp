// The gateway's admin listener (-admin), as an operator's monitoring sees
// it: the metrics text after a known sequence of requests, the list of
// tunnels online as they come and go, a real Prometheus scraping it, and
// the refusal of any address but a loopback one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/local_gateway.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);
const std::string prometheusPath = "/usr/bin/prometheus";

struct AdminGateway {
    LocalGateway local;
    int adminPort = -1;
};

AdminGateway startAdminGateway(std::vector<std::string> options = {})
{
    options.insert(options.end(), {"-admin", "127.0.0.1:0"});
    AdminGateway out{startLocalGateway(options)};
    out.adminPort = loggedPort(out.local.process.err, "Admin listener: http://127\\.0\\.0\\.1:");
    return out;
}

Response adminGet(int adminPort, const std::string& path)
{
    return httpExchange(adminPort, get(path, "127.0.0.1:" + std::to_string(adminPort)));
}

// One request through tunnel `name` (control connection `control`), answered
// by the test as the tunnel; how many bytes went each way.
struct Relayed {
    std::size_t toTunnel = 0;
    std::size_t toVisitor = 0;
};

Relayed relayOne(const LocalGateway& gateway, int control, const std::string& name)
{
    const std::string request = get("/page", name + ".localhost:" + std::to_string(gateway.publicPort));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    OwnedFd visitor(connectLoopback(gateway.publicPort));
    sendAll(visitor.fd, request);
    OwnedFd data = acceptAnnounced(gateway.controlPort, control);
    const std::string forwarded = withForwardedHeaders(request);
    EXPECT_EQ(readExactly(data.fd, forwarded.size()), forwarded);
    sendAll(data.fd, answer);
    data.reset();
    const Drained got = readUntilClose(visitor.fd, patience);
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.bytes, answer);
    return {forwarded.size(), answer.size()};
}

OwnedFd registerWithToken(int controlPort, const std::string& name, const std::string& token)
{
    OwnedFd control(connectLoopback(controlPort));
    sendAll(control.fd, "REGISTER " + name + " token=" + token + "\n");
    return control;
}

// Tunnel gamma goes online, is announced a visitor's request and leaves
// before its data connection: the visitor is answered 502.
void leaveWithARequestWaiting(const LocalGateway& gateway)
{
    OwnedFd control = registerWithToken(gateway.controlPort, "gamma", "tvt_good");
    ASSERT_EQ(readLineFd(control.fd), "SUCCESS gamma\n");
    OwnedFd visitor(connectLoopback(gateway.publicPort));
    sendAll(visitor.fd, get("/", "gamma.localhost:" + std::to_string(gateway.publicPort)));
    ASSERT_EQ(readLineFd(control.fd).substr(0, 5), "OPEN ");
    control.reset();
    const Drained answered = readUntilClose(visitor.fd, patience);
    ASSERT_TRUE(answered.eof);
    ASSERT_EQ(answered.bytes.substr(0, 13), "HTTP/1.1 502 ");
}

// ---------------------------------------------------------------------------
// The metrics text.

// The metrics once no public or data connection is counted, and the
// control connections are `control`: connections go from the counts when
// the gateway has seen their ends, a moment after the test saw its own.
// An empty body when they stay.
Response settledMetrics(int adminPort, int control = 1)
{
    // A connection is counted until the gateway has closed its end, which
    // may come a moment after the peer read the answer to the close.
    const std::vector<std::string> settled{"{kind=\"public\"} 0\n", "{kind=\"data\"} 0\n",
                                           "{kind=\"approval_page\"} 0\n",
                                           "{kind=\"control\"} " + std::to_string(control) + "\n"};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        Response scraped = adminGet(adminPort, "/metrics");
        if (std::all_of(settled.begin(), settled.end(),
                        [&](const std::string& line) { return scraped.body.find(line) != std::string::npos; }))
            return scraped;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

struct MetricLine {
    std::string name;
    std::string line;  // as it must appear, "{to_tunnel}" and "{to_visitor}" replaced
};

std::string filled(std::string line, const Relayed& relayed)
{
    line = std::regex_replace(line, std::regex("\\{to_tunnel\\}"), std::to_string(relayed.toTunnel));
    return std::regex_replace(line, std::regex("\\{to_visitor\\}"), std::to_string(relayed.toVisitor));
}

// After: tunnel alpha online with a token, one request relayed through it,
// a request for a name not online (404), a tunnel that left with a request
// waiting (502), a request that came through a tunnel to the approval page
// (508), one that is not HTTP (400), the approval page asked under a
// foreign name (421), and 10 wrong tokens from
// one address (a lockout); every connection but alpha's control connection
// closed again.
const std::vector<MetricLine> afterTheSequence{
    {"TunnelsOnline", "tarvelune_gateway_tunnels_online 1"},
    {"TunnelsWaiting", "tarvelune_gateway_tunnels_waiting_for_approval 0"},
    {"ControlConnections", "tarvelune_gateway_connections_open{kind=\"control\"} 1"},
    {"DataConnections", "tarvelune_gateway_connections_open{kind=\"data\"} 0"},
    {"PublicConnections", "tarvelune_gateway_connections_open{kind=\"public\"} 0"},
    {"HttpsConnections", "tarvelune_gateway_connections_open{kind=\"https\"} 0"},
    {"ApprovalPageConnections", "tarvelune_gateway_connections_open{kind=\"approval_page\"} 0"},
    {"AdminConnections", "tarvelune_gateway_connections_open{kind=\"admin\"} 1"},
    {"RequestsRelayed", "tarvelune_gateway_requests_relayed_total 1"},
    {"BytesToTunnel", "tarvelune_gateway_relayed_bytes_total{direction=\"to_tunnel\"} {to_tunnel}"},
    {"BytesToVisitor", "tarvelune_gateway_relayed_bytes_total{direction=\"to_visitor\"} {to_visitor}"},
    {"Answered200", "tarvelune_gateway_answers_total{status=\"200\"} 0"},
    {"Answered400", "tarvelune_gateway_answers_total{status=\"400\"} 1"},
    {"Answered404", "tarvelune_gateway_answers_total{status=\"404\"} 1"},
    {"Answered421", "tarvelune_gateway_answers_total{status=\"421\"} 1"},
    {"Answered502", "tarvelune_gateway_answers_total{status=\"502\"} 1"},
    {"Answered508", "tarvelune_gateway_answers_total{status=\"508\"} 1"},
    {"AnsweredOther", "tarvelune_gateway_answers_total{status=\"other\"} 0"},
    {"Lockouts", "tarvelune_gateway_lockouts_total 1"},
    {"Handshakes", "tarvelune_gateway_tls_handshakes_total 0"},
    {"HandshakeFailures", "tarvelune_gateway_tls_handshake_failures_total 0"},
    {"Reloads", "tarvelune_gateway_certificate_reloads_total 0"},
    {"ReloadFailures", "tarvelune_gateway_certificate_reload_failures_total 0"},
    {"HelpOfCounter", "# HELP tarvelune_gateway_requests_relayed_total Requests passed on to a tunnel."},
    {"TypeOfCounter", "# TYPE tarvelune_gateway_requests_relayed_total counter"},
    {"TypeOfGauge", "# TYPE tarvelune_gateway_tunnels_online gauge"},
    {"TypeOfLabelled", "# TYPE tarvelune_gateway_answers_total counter"},
};

// Runs the sequence once for all rows: each row is one line of one scrape.
class AdminMetrics : public ::testing::TestWithParam<MetricLine> {
protected:
    static void SetUpTestSuite()
    {
        gateway = new AdminGateway(startAdminGateway({"-tokens", "tvt_good"}));
        const LocalGateway& local = gateway->local;
        ASSERT_GT(gateway->adminPort, 0) << local.process.err;
        control = new OwnedFd(registerWithToken(local.controlPort, "alpha", "tvt_good"));
        ASSERT_EQ(readLineFd(control->fd), "SUCCESS alpha\n");
        relayed = relayOne(local, control->fd, "alpha");
        const std::string publicHost = "nobody.localhost:" + std::to_string(local.publicPort);
        ASSERT_EQ(httpExchange(local.publicPort, get("/", publicHost)).status, 404);
        ASSERT_NO_FATAL_FAILURE(leaveWithARequestWaiting(local));
        // A request that came through a tunnel to the approval page itself.
        const std::string alphaHost = "alpha.localhost:" + std::to_string(local.publicPort);
        ASSERT_EQ(httpExchange(local.webPort, "GET / HTTP/1.1\r\nHost: " + alphaHost +
                                                   "\r\nX-Forwarded-For: 127.0.0.1\r\nConnection: close\r\n\r\n")
                      .status,
                  508);
        ASSERT_EQ(httpExchange(local.publicPort, "not http\r\n\r\n").status, 400);
        ASSERT_EQ(httpExchange(local.webPort, get("/developer-tunnels/auth", "elsewhere.example")).status, 421);
        for (int i = 0; i < 10; ++i) {
            OwnedFd wrong = registerWithToken(local.controlPort, "beta", "tvt_wrong");
            // Read to the close: the gateway has then let go of the connection.
            const Drained refused = readUntilClose(wrong.fd, patience);
            ASSERT_TRUE(refused.eof);
            ASSERT_EQ(refused.bytes.substr(0, 6), "ERROR ");
        }
        scraped = new Response(settledMetrics(gateway->adminPort));
        ASSERT_FALSE(scraped->body.empty()) << "a public, data or control connection stayed counted";
    }

    static void TearDownTestSuite()
    {
        delete scraped;
        delete control;
        if (gateway) stopProgram(gateway->local.process);
        delete gateway;
    }

    static AdminGateway* gateway;
    static OwnedFd* control;
    static Relayed relayed;
    static Response* scraped;
};

AdminGateway* AdminMetrics::gateway = nullptr;
OwnedFd* AdminMetrics::control = nullptr;
Relayed AdminMetrics::relayed;
Response* AdminMetrics::scraped = nullptr;

TEST_P(AdminMetrics, LineAfterAKnownSequence)
{
    ASSERT_NE(scraped, nullptr);
    const std::string line = filled(GetParam().line, relayed) + "\n";
    EXPECT_NE(("\n" + scraped->body).find("\n" + line), std::string::npos) << line << "in\n" << scraped->body;
}

INSTANTIATE_TEST_SUITE_P(Gateway, AdminMetrics, ::testing::ValuesIn(afterTheSequence), CaseName());

TEST(GatewayAdmin, MetricsAreTheTextFormatWithoutACertificateEnd)
{
    AdminGateway gateway = startAdminGateway();
    ASSERT_GT(gateway.adminPort, 0) << gateway.local.process.err;
    const Response metrics = adminGet(gateway.adminPort, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(headerValue(metrics.head, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(metrics.body.find("certificate_expiry_seconds"), std::string::npos);
    // Every sample's family has its HELP and TYPE before it.
    std::string family;
    std::size_t samples = 0;
    for (std::size_t at = 0, end; at < metrics.body.size(); at = end + 1) {
        end = metrics.body.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the text ends without a line feed";
        const std::string line = metrics.body.substr(at, end - at);
        std::smatch match;
        if (std::regex_match(line, match, std::regex("# HELP (tarvelune_gateway_[a-z_]+) .+"))) {
            family = match[1];
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            EXPECT_TRUE(std::regex_match(line, std::regex("# TYPE " + family + " (counter|gauge)"))) << line;
            continue;
        }
        ++samples;
        EXPECT_TRUE(std::regex_match(line, std::regex(family + "(\\{[a-z_]+=\"[a-z0-9_]+\"\\})? -?[0-9]+"))) << line;
        // Counters, and only they, end in _total.
        EXPECT_EQ(line.find("_total") != std::string::npos, family.ends_with("_total")) << line;
    }
    EXPECT_GT(samples, 20u);
    stopProgram(gateway.local.process);
}

// ---------------------------------------------------------------------------
// The list of tunnels online.

// The list with each "since" replaced by "{since}", after checking that it
// is RFC 3339 in UTC within [from, to].
std::string maskedSince(const std::string& body, std::time_t from, std::time_t to)
{
    const std::regex since("\"since\": \"([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z\"");
    std::string out;
    auto at = body.cbegin();
    for (std::sregex_iterator it(body.begin(), body.end(), since), end; it != end; ++it) {
        const std::smatch& m = *it;
        std::tm parts{};
        parts.tm_year = std::stoi(m[1]) - 1900;
        parts.tm_mon = std::stoi(m[2]) - 1;
        parts.tm_mday = std::stoi(m[3]);
        parts.tm_hour = std::stoi(m[4]);
        parts.tm_min = std::stoi(m[5]);
        parts.tm_sec = std::stoi(m[6]);
        const std::time_t when = timegm(&parts);
        EXPECT_GE(when, from);
        EXPECT_LE(when, to);
        out.append(at, m[0].first);
        out += "\"since\": \"{since}\"";
        at = m[0].second;
    }
    out.append(at, body.cend());
    return out;
}

std::string listed(const std::string& name, std::size_t requests, std::size_t bytes)
{
    return "  {\n    \"name\": \"" + name + "\",\n    \"since\": \"{since}\",\n    \"requests\": " +
           std::to_string(requests) + ",\n    \"bytes\": " + std::to_string(bytes) +
           ",\n    \"client_address\": \"127.0.0.1\"\n  }";
}

TEST(GatewayAdmin, TunnelsListTheOnesOnline)
{
    AdminGateway gateway = startAdminGateway();
    ASSERT_GT(gateway.adminPort, 0) << gateway.local.process.err;
    const LocalGateway& local = gateway.local;
    EXPECT_EQ(adminGet(gateway.adminPort, "/tunnels").body, "[]\n");
    const std::time_t before = std::time(nullptr);
    // In name order, whatever order the registry keeps them in.
    OwnedFd alpha = registerRawTunnel(local.controlPort, "alpha");
    OwnedFd gamma = registerRawTunnel(local.controlPort, "gamma");
    const Relayed relayed = relayOne(local, alpha.fd, "alpha");
    const std::size_t alphaBytes = relayed.toTunnel + relayed.toVisitor;
    const std::time_t after = std::time(nullptr);

    const Response both = adminGet(gateway.adminPort, "/tunnels");
    EXPECT_EQ(both.status, 200);
    EXPECT_EQ(headerValue(both.head, "Content-Type"), "application/json");
    EXPECT_EQ(maskedSince(both.body, before, after),
              "[\n" + listed("alpha", 1, alphaBytes) + ",\n" + listed("gamma", 0, 0) + "\n]\n");

    gamma.reset();
    ASSERT_TRUE(waitForOutput(gateway.local.process, "Tunnel gamma disconnected", patience, true));
    const Response one = adminGet(gateway.adminPort, "/tunnels");
    EXPECT_EQ(maskedSince(one.body, before, after), "[\n" + listed("alpha", 1, alphaBytes) + "\n]\n");
    stopProgram(gateway.local.process);
}

// ---------------------------------------------------------------------------
// Bytes counted whichever way the relay moves them: a head and what came
// with it, a body of a length copied in chunks past the reader, a chunked
// body read piece by piece, the bytes after a switch of protocols.

struct RelayedExchange {
    std::string name;
    std::string head;        // the visitor's request head; "{host}" stands for the tunnel's host
    std::string body;        // sent once the tunnel's data connection is there
    std::string answerHead;  // the tunnel's, sent with the first piece of its body
    std::vector<std::string> answerPieces;  // sent one after the other, the visitor's bytes read in between
    std::string visitorAfter;  // after a switch: what the visitor sends the tunnel
};

class AdminRelayedBytes : public ::testing::TestWithParam<RelayedExchange> {};

std::string chunked(const std::string& piece)
{
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return size + piece + "\r\n";
}

TEST_P(AdminRelayedBytes, CountedAsTheyCross)
{
    const RelayedExchange& exchange = GetParam();
    AdminGateway gateway = startAdminGateway();
    ASSERT_GT(gateway.adminPort, 0) << gateway.local.process.err;
    const LocalGateway& local = gateway.local;
    OwnedFd control = registerRawTunnel(local.controlPort, "alpha");
    const std::string head = std::regex_replace(exchange.head, std::regex("\\{host\\}"),
                                                "alpha.localhost:" + std::to_string(local.publicPort));
    OwnedFd visitor(connectLoopback(local.publicPort));
    sendAll(visitor.fd, head);
    OwnedFd data = acceptAnnounced(local.controlPort, control.fd);
    const std::string forwarded = withForwardedHeaders(head);
    ASSERT_EQ(readExactly(data.fd, forwarded.size()), forwarded);
    sendAll(visitor.fd, exchange.body);
    ASSERT_EQ(readExactly(data.fd, exchange.body.size()), exchange.body);
    std::string unsent = exchange.answerHead;
    std::string answer;
    for (const std::string& piece : exchange.answerPieces) {
        unsent += piece;
        sendAll(data.fd, unsent);
        answer += unsent;
        // Each piece reaches the visitor before the next is sent: the
        // gateway reads them apart, not in one read.
        ASSERT_EQ(readExactly(visitor.fd, unsent.size()), unsent);
        unsent.clear();
    }
    sendAll(visitor.fd, exchange.visitorAfter);
    ASSERT_EQ(readExactly(data.fd, exchange.visitorAfter.size()), exchange.visitorAfter);
    data.reset();
    const Drained rest = readUntilClose(visitor.fd, patience);
    EXPECT_TRUE(rest.eof);
    EXPECT_EQ(rest.bytes, "");

    const std::size_t toTunnel = forwarded.size() + exchange.body.size() + exchange.visitorAfter.size();
    const Response metrics = settledMetrics(gateway.adminPort);
    ASSERT_FALSE(metrics.body.empty()) << "a public, data or control connection stayed counted";
    for (const std::string& line :
         {std::string("tarvelune_gateway_requests_relayed_total 1"),
          "tarvelune_gateway_relayed_bytes_total{direction=\"to_tunnel\"} " + std::to_string(toTunnel),
          "tarvelune_gateway_relayed_bytes_total{direction=\"to_visitor\"} " + std::to_string(answer.size())})
        EXPECT_NE(metrics.body.find(line + "\n"), std::string::npos) << line << " in\n" << metrics.body;
    const std::string bothWays = "\"bytes\": " + std::to_string(toTunnel + answer.size());
    EXPECT_NE(adminGet(gateway.adminPort, "/tunnels").body.find(bothWays), std::string::npos);
    stopProgram(gateway.local.process);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, AdminRelayedBytes,
    ::testing::Values(
        RelayedExchange{"LengthBodies", "POST /up HTTP/1.1\r\nHost: {host}\r\nContent-Length: 40000\r\n\r\n",
                        std::string(40000, 'u'),
                        "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\nConnection: close\r\n\r\n",
                        {std::string(20000, 'd'), std::string(30000, 'd')}, ""},
        RelayedExchange{"ChunkedBodies", "POST /up HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                        chunked("hello") + "0\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                        {chunked("first"), chunked("second piece"), "0\r\n\r\n"}, ""},
        RelayedExchange{"Switched",
                        "GET /ws HTTP/1.1\r\nHost: {host}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "",
                        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                        {"", "from the tunnel"}, "from the visitor"}),
    CaseName());

// The list is the names' to give: asked for while tunnels come and go on
// other loops, it is taken on their strand (ThreadSanitizer, under which
// the test command runs this, tells a read beside it).
TEST(GatewayAdmin, TunnelsListedWhileTunnelsComeAndGo)
{
    AdminGateway gateway = startAdminGateway();
    ASSERT_GT(gateway.adminPort, 0) << gateway.local.process.err;
    for (int round = 0; round < 20; ++round) {
        OwnedFd tunnel = registerRawTunnel(gateway.local.controlPort, "churn");
        tunnel.reset();
        // Asked at once: the gateway frees the name as the list is read.
        const Response listed = adminGet(gateway.adminPort, "/tunnels");
        EXPECT_EQ(listed.status, 200);
        EXPECT_TRUE(listed.body == "[]\n" || listed.body.find("\"name\": \"churn\"") != std::string::npos)
            << listed.body;
        ASSERT_TRUE(waitForCount(gateway.local.process, "Tunnel churn disconnected", round + 1, patience, true))
            << gateway.local.process.err;
    }
    stopProgram(gateway.local.process);
}

struct AdminAsk {
    std::string name;
    std::string request;  // "{port}" stands for the admin listener's port
    int status;
};

class AdminAnswers : public ::testing::TestWithParam<AdminAsk> {};

TEST_P(AdminAnswers, OnlyItsOwnPagesUnderItsOwnNames)
{
    AdminGateway gateway = startAdminGateway();
    ASSERT_GT(gateway.adminPort, 0) << gateway.local.process.err;
    const std::string request =
        std::regex_replace(GetParam().request, std::regex("\\{port\\}"), std::to_string(gateway.adminPort));
    const Response answer = httpExchange(gateway.adminPort, request);
    EXPECT_EQ(answer.status, GetParam().status) << answer.head;
    EXPECT_TRUE(answer.closed);
    // Its own answers are not among the gateway's.
    EXPECT_NE(adminGet(gateway.adminPort, "/metrics").body.find("answers_total{status=\"" +
                                                                std::to_string(GetParam().status) + "\"} 0\n"),
              std::string::npos);
    stopProgram(gateway.local.process);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, AdminAnswers,
    ::testing::Values(AdminAsk{"Metrics", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 200},
                      AdminAsk{"TunnelsUnderLocalhost", "GET /tunnels HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 200},
                      AdminAsk{"ForeignHost", "GET /tunnels HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 421},
                      AdminAsk{"OtherPath", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 404},
                      AdminAsk{"Post", "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n", 405},
                      AdminAsk{"NotHttp", "metrics please\r\n\r\n", 400},
                      AdminAsk{"HeadTooLarge", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
                               431}),
    CaseName());

// A stranger's silence costs it the connection, here as on every port.
TEST(GatewayAdmin, SilentConnectionIsClosedAtTheFirstBytesTime)
{
    setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "first-byte=300ms", 1);
    AdminGateway gateway = startAdminGateway();
    unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS");
    ASSERT_GT(gateway.adminPort, 0) << gateway.local.process.err;
    OwnedFd silent(connectLoopback(gateway.adminPort));
    const Drained drained = readUntilClose(silent.fd, patience);
    EXPECT_TRUE(drained.eof);
    EXPECT_FALSE(drained.timedOut);
    EXPECT_EQ(drained.bytes, "");
    stopProgram(gateway.local.process);
}

// ---------------------------------------------------------------------------
// The refusal of an address anyone could reach.

struct RefusedAddress {
    std::string name;
    std::string value;
    std::string firstErrLine;
};

class AdminRefused : public ::testing::TestWithParam<RefusedAddress> {};

TEST_P(AdminRefused, GatewayDoesNotStart)
{
    const RefusedAddress& c = GetParam();
    RunResult run = runProgram(GATEWAY_BINARY, {"-control", "0", "-web", "0", "-public", "0", "-admin", c.value},
                               patience, "tarvelune-gateway");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.firstErrLine);
}

const std::string notLoopback =
    ": not a loopback address: the admin listener answers anyone who reaches it, so it listens on 127.0.0.1 or "
    "[::1] only\n";

INSTANTIATE_TEST_SUITE_P(
    Gateway, AdminRefused,
    ::testing::Values(
        RefusedAddress{"EveryAddress", "0.0.0.0:9180",
                       "invalid value \"0.0.0.0:9180\" for flag -admin" + notLoopback},
        RefusedAddress{"EveryV6Address", "[::]:9180", "invalid value \"[::]:9180\" for flag -admin" + notLoopback},
        RefusedAddress{"PublicAddress", "192.0.2.7:9180",
                       "invalid value \"192.0.2.7:9180\" for flag -admin" + notLoopback},
        RefusedAddress{"Name", "localhost:9180",
                       "invalid value \"localhost:9180\" for flag -admin: not a numeric IP address: localhost\n"},
        RefusedAddress{"NoPort", "127.0.0.1",
                       "invalid value \"127.0.0.1\" for flag -admin: missing port in address\n"}),
    CaseName());

// ---------------------------------------------------------------------------
// A real Prometheus scraping the admin listener.

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "gateway-prometheus-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// The value Prometheus's query API gives for `query` now; empty while it
// has none (before the first scrape, or while it starts).
std::string queryValue(int prometheusPort, const std::string& query)
{
    const Response answer = httpExchange(
        prometheusPort, "GET /api/v1/query?query=" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(prometheusPort) + "\r\nConnection: close\r\n\r\n");
    std::smatch match;
    if (answer.status != 200 || !std::regex_search(answer.body, match, std::regex("\"value\":\\[[0-9.]+,\"([^\"]*)\"\\]")))
        return {};
    return match[1];
}

// Polls until the query gives `wanted`, within a bound generous enough for
// Prometheus's start and a few 1s scrapes on a loaded machine; the last
// value seen.
std::string awaitValue(int prometheusPort, const std::string& query, const std::string& wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(60s);
    std::string value;
    while (std::chrono::steady_clock::now() < deadline) {
        value = queryValue(prometheusPort, query);
        if (value == wanted) break;
        std::this_thread::sleep_for(200ms);
    }
    return value;
}

TEST(GatewayAdmin, PrometheusScrapesTheTunnelsOnline)
{
    ASSERT_EQ(::access(prometheusPath.c_str(), X_OK), 0)
        << prometheusPath << " is missing (scripts/setup --tests installs it)";
    AdminGateway gateway = startAdminGateway();
    ASSERT_GT(gateway.adminPort, 0) << gateway.local.process.err;
    OwnedFd alpha = registerRawTunnel(gateway.local.controlPort, "alpha");
    OwnedFd beta = registerRawTunnel(gateway.local.controlPort, "beta");

    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::ofstream(dir.path / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                  "scrape_configs:\n  - job_name: tarvelune-gateway\n"
                                                  "    static_configs:\n      - targets: [\"127.0.0.1:"
                                               << gateway.adminPort << "\"]\n";
    const int prometheusPort = freePort();
    Process prometheus = startProgram(
        prometheusPath, {"--config.file=" + (dir.path / "prometheus.yml").string(),
                         "--storage.tsdb.path=" + (dir.path / "data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"});
    const std::string query = "tarvelune_gateway_tunnels_online";
    EXPECT_EQ(awaitValue(prometheusPort, query, "2"), "2") << prometheus.err;
    beta.reset();
    EXPECT_EQ(awaitValue(prometheusPort, query, "1"), "1") << prometheus.err;
    stopProgram(prometheus);
    stopProgram(gateway.local.process);
}

}  // namespace
