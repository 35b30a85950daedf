// The local development gateway, run as a developer runs it: the real
// tarvelune-gateway on ports it picks itself, driven by the real client,
// by a browser's requests made here over HTTP, and by tunnel clients and
// public clients scripted over raw sockets.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/client_output.hpp"
#include "support/http.hpp"
#include "support/local_gateway.hpp"
#include "support/local_site.hpp"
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

// ---------------------------------------------------------------------------
// What the client prints (local mode: the gateway address has 127.0.0.1).

std::string connecting(int controlPort) { return testing_support::connecting("127.0.0.1:" + std::to_string(controlPort)); }

std::string authorization(const std::string& session) { return testing_support::authorization("localhost:3000", session); }

std::string dashboard(const std::string& subdomain, int localPort)
{
    return testing_support::dashboard(subdomain, "localhost:8080", "localhost:" + std::to_string(localPort));
}

// The refusal of a subdomain that cannot be a name, as its user typed it,
// and the name suggested in its place, if any.
std::string invalidSubdomain(const std::string& quotedName, const std::string& suggested = "")
{
    return "ERROR invalid subdomain " + quotedName + ": use 1 to 63 lower-case letters, digits or hyphens (not first or last)" +
           (suggested.empty() ? "" : ", such as -subdomain " + suggested);
}

bool isRandomId(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

// ---------------------------------------------------------------------------
// HTTP as a browser or a public client speaks it.

// A peer that answers and closes does so at once; ten seconds of silence
// must not pass for a close.
constexpr auto promptly = std::chrono::milliseconds(3s);

// What the peer sent before it closed, which it must do within `limit`.
std::string untilClosed(int fd, std::chrono::milliseconds limit = promptly)
{
    const Drained drained = readUntilClose(fd, limit);
    EXPECT_TRUE(drained.eof) << (drained.timedOut ? "still open after " : "reset before ") << limit.count()
                             << " ms, having sent: " << drained.bytes.substr(0, 200);
    return drained.bytes;
}

// One request; the answer must end with the server's close.
Response fetch(int port, const std::string& request)
{
    const Response response = httpExchange(port, request, promptly);
    EXPECT_TRUE(response.closed) << "no close within " << promptly.count() << " ms after: " << response.head;
    return response;
}

std::string attribute(const std::string& page, const std::string& name)
{
    std::smatch match;
    if (!std::regex_search(page, match, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) return {};
    return match[1];
}

// The forms on a page as a browser would submit them: each field with its
// value, and each submit button's name and value.
struct PageForm {
    std::string action;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::pair<std::string, std::string>> buttons;
};

std::vector<PageForm> formsOf(const std::string& page)
{
    auto attributeOf = [](const std::string& tag, const std::string& name) {
        std::smatch match;
        if (!std::regex_search(tag, match, std::regex(" " + name + "=\"([^\"]*)\""))) return std::string();
        return std::string(match[1]);
    };
    std::vector<PageForm> forms;
    const std::regex formPattern("(<form[^>]*>)([\\s\\S]*?)</form>");
    const std::regex controlPattern("<(input|button)[^>]*>");
    for (std::sregex_iterator form(page.begin(), page.end(), formPattern), end; form != end; ++form) {
        PageForm out{attributeOf((*form)[1], "action"), {}, {}};
        const std::string inner = (*form)[2];
        for (std::sregex_iterator control(inner.begin(), inner.end(), controlPattern); control != end; ++control) {
            const std::string tag = (*control)[0];
            auto& into = (*control)[1] == "button" ? out.buttons : out.fields;
            into.emplace_back(attributeOf(tag, "name"), attributeOf(tag, "value"));
        }
        forms.push_back(out);
    }
    return forms;
}

std::string urlEncoded(const std::string& text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
        else out += std::string{'%', digits[c >> 4], digits[c & 15]};
    }
    return out;
}

std::string urlEncoded(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out;
    for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + urlEncoded(name) + "=" + urlEncoded(value);
    return out;
}

// ---------------------------------------------------------------------------
// The gateway on ports of its own choosing (it logs them), and the
// programs and connections a test adds.

class GatewayTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto& client : clients) stopProgram(client);
        if (gateway.pid > 0) stopProgram(gateway);
    }

    void startGateway(std::vector<std::string> options = {})
    {
        LocalGateway started = startLocalGateway(options);
        gateway = std::move(started.process);
        controlPort = started.controlPort, webPort = started.webPort, publicPort = started.publicPort;
        ASSERT_GT(controlPort, 0) << gateway.err;
        ASSERT_GT(webPort, 0);
        ASSERT_GT(publicPort, 0);
        startupLog = maskLogTimes(gateway.err);
    }

    // The gateway's log since start-up, times masked, once `last` is in it.
    std::string logSinceStart(const std::string& last)
    {
        EXPECT_TRUE(waitForOutput(gateway, last, patience, true)) << gateway.err;
        return maskLogTimes(gateway.err).substr(startupLog.size());
    }

    // The same once `needle` occurs `count` times in it.
    std::string logSinceStart(const std::string& needle, std::size_t count)
    {
        EXPECT_TRUE(waitForCount(gateway, needle, count, patience, true)) << gateway.err;
        return maskLogTimes(gateway.err).substr(startupLog.size());
    }

    Process& startClient(int localPort, std::vector<std::string> options = {})
    {
        std::vector<std::string> args{"-gateway", "127.0.0.1:" + std::to_string(controlPort)};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(std::to_string(localPort));
        clients.push_back(startProgram(TUNNEL_BINARY, args));
        return clients.back();
    }

    // The subdomain on the client's dashboard, once it is online.
    std::string onlineName(Process& client)
    {
        EXPECT_TRUE(waitForOutput(client, online, patience)) << client.out << client.err;
        std::smatch match;
        if (!std::regex_search(client.out, match, std::regex("http://([a-z0-9-]+)\\.localhost:8080"))) return {};
        return match[1];
    }

    // The session id the client shows, once it waits for approval.
    std::string pendingSession(Process& client)
    {
        EXPECT_TRUE(waitForOutput(client, "Waiting for authorization from website...\n", patience)) << client.out;
        std::smatch match;
        if (!std::regex_search(client.out, match, std::regex("session=([^\033]*)\033"))) return {};
        return match[1];
    }

    // A tunnel client played by the test over a raw control connection.
    OwnedFd registerTunnel(const std::string& name, const std::string& token = "")
    {
        OwnedFd control(connectLoopback(controlPort));
        sendAll(control.fd, "REGISTER " + name + (token.empty() ? "" : " token=" + token) + "\n");
        EXPECT_EQ(readLineFd(control.fd, patience), "SUCCESS " + name + "\n");
        return control;
    }

    OwnedFd openData(const std::string& id)
    {
        OwnedFd data(connectLoopback(controlPort));
        sendAll(data.fd, "DATA " + id + "\n");
        return data;
    }

    // A public connection that has sent `request`.
    OwnedFd sendPublic(const std::string& request)
    {
        OwnedFd conn(connectLoopback(publicPort));
        sendAll(conn.fd, request);
        return conn;
    }

    // The connection id of the next announcement on a control connection.
    static std::string announced(int control)
    {
        const std::string line = readLineFd(control, patience);
        if (line.rfind("OPEN ", 0) != 0 || line.back() != '\n') return {};
        return line.substr(5, line.size() - 6);
    }

    std::string publicHost(const std::string& name) const { return name + ".localhost:" + std::to_string(publicPort); }

    // The approval page's host as a browser sends it.
    std::string webHost() const { return "localhost:" + std::to_string(webPort); }

    Process gateway;
    std::deque<Process> clients;  // references to them stay valid
    int controlPort = 0;
    int webPort = 0;
    int publicPort = 0;
    std::string startupLog;
};

// ---------------------------------------------------------------------------
// Registration.

TEST_F(GatewayTest, WithoutTokensEveryRegistrationGoesOnlineAtOnce)
{
    startGateway();
    EXPECT_EQ(startupLog.substr(startupLog.rfind("<time>")), logged("Registrations need no token"));
    LocalSite site;
    Process& client = startClient(site.port());
    const std::string name = onlineName(client);
    EXPECT_TRUE(std::regex_match(name, std::regex("[a-z]+-[a-z]+-[0-9]{4}"))) << name;
    EXPECT_EQ(client.out, connecting(controlPort) + dashboard(name, site.port()));
    EXPECT_EQ(logSinceStart("online"), logged("Tunnel " + name + " online (no token needed)"));

    stopProgram(client);
    EXPECT_EQ(logSinceStart("disconnected"),
              logged("Tunnel " + name + " online (no token needed)") + logged("Tunnel " + name + " disconnected"));
}

const std::string tokenNotAccepted =
    "token not accepted by this gateway: ask its operator for one, or leave out -token to wait for approval";

enum class Outcome { online, pending, refused };

struct TokenCase {
    std::string name;
    std::vector<std::string> clientOptions;
    Outcome outcome;
    std::string logLine;
};

class TokenTest : public GatewayTest, public ::testing::WithParamInterface<TokenCase> {};

// Approval is for registrations without a token; a wrong one is told so.
TEST_P(TokenTest, TokenDecidesBetweenOnlineApprovalAndRefusal)
{
    const TokenCase& c = GetParam();
    startGateway({"-tokens", "tvt_first,tvt_second"});
    LocalSite site;
    std::vector<std::string> options{"-subdomain", "token-app"};
    options.insert(options.end(), c.clientOptions.begin(), c.clientOptions.end());
    Process& client = startClient(site.port(), options);
    if (c.outcome == Outcome::pending) {
        const std::string session = pendingSession(client);
        EXPECT_TRUE(isRandomId(session)) << session;
        EXPECT_EQ(client.out, connecting(controlPort) + authorization(session));
    } else if (c.outcome == Outcome::online) {
        EXPECT_EQ(onlineName(client), "token-app");
        EXPECT_EQ(client.out, connecting(controlPort) + dashboard("token-app", site.port()));
    } else {
        waitForExit(client);
        EXPECT_EQ(client.status, 1);
        EXPECT_EQ(client.out, connecting(controlPort));
        EXPECT_EQ(maskLogTimes(client.err), refused("ERROR " + tokenNotAccepted));
    }
    const std::string log = logSinceStart(c.logLine);
    EXPECT_EQ(log, logged(c.logLine));
    EXPECT_EQ(gateway.err.find("tvt_"), std::string::npos) << "a token reached the log";
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, TokenTest,
    ::testing::Values(TokenCase{"ValidToken", {"-token", "tvt_second"}, Outcome::online,
                                "Tunnel token-app online (token accepted)"},
                      TokenCase{"NoToken", {}, Outcome::pending, "Tunnel token-app waiting for approval"},
                      TokenCase{"EmptyTokenOption", {"-token", ""}, Outcome::pending,
                                "Tunnel token-app waiting for approval"},
                      TokenCase{"WrongToken", {"-token", "tvt_secon"}, Outcome::refused,
                                "Registration refused: " + tokenNotAccepted},
                      TokenCase{"LongerToken", {"-token", "tvt_second2"}, Outcome::refused,
                                "Registration refused: " + tokenNotAccepted}),
    CaseName());

struct SubdomainCase {
    std::string name;
    std::string subdomain;
    std::string refusal;  // empty: accepted
};

class SubdomainTest : public GatewayTest, public ::testing::WithParamInterface<SubdomainCase> {};

TEST_P(SubdomainTest, OnlyDnsLabelsAreAccepted)
{
    const SubdomainCase& c = GetParam();
    startGateway();
    LocalSite site;
    Process& client = startClient(site.port(), {"-subdomain", c.subdomain});
    if (c.refusal.empty()) {
        EXPECT_EQ(onlineName(client), c.subdomain);
        EXPECT_EQ(client.out, connecting(controlPort) + dashboard(c.subdomain, site.port()));
        return;
    }
    waitForExit(client);
    EXPECT_EQ(client.status, 1);
    EXPECT_EQ(client.out, connecting(controlPort));
    EXPECT_EQ(maskLogTimes(client.err), refused(c.refusal));
    EXPECT_EQ(logSinceStart("refused"), logged("Registration refused: " + c.refusal.substr(6)));
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, SubdomainTest,
    ::testing::Values(
        SubdomainCase{"Plain", "my-app-2", ""}, SubdomainCase{"Longest", std::string(63, 'a'), ""},
        SubdomainCase{"OneCharacter", "x", ""},
        SubdomainCase{"TooLong", std::string(64, 'a'),
                      invalidSubdomain("\"" + std::string(64, 'a') + "\"", std::string(63, 'a'))},
        SubdomainCase{"UpperCase", "My-App", invalidSubdomain("\"My-App\"", "my-app")},
        SubdomainCase{"Spaces", "my app", invalidSubdomain("\"my app\"", "my-app")},
        SubdomainCase{"CapitalsAndSpaces", "My Cool App", invalidSubdomain("\"My Cool App\"", "my-cool-app")},
        SubdomainCase{"Underscore", "my_app", invalidSubdomain("\"my_app\"", "my-app")},
        SubdomainCase{"LeadingHyphen", "-app", invalidSubdomain("\"-app\"", "app")},
        SubdomainCase{"TrailingHyphen", "app-", invalidSubdomain("\"app-\"", "app")},
        SubdomainCase{"Dotted", "a.b", invalidSubdomain("\"a.b\"", "a-b")},
        SubdomainCase{"QuoteAndEscape", "a\"\033b", invalidSubdomain("\"a\\\"\\x1bb\"", "a-b")},
        SubdomainCase{"NothingLikeAName", "__", invalidSubdomain("\"__\"")},
        SubdomainCase{"Empty", "", invalidSubdomain("\"\"")}),
    CaseName());

TEST_F(GatewayTest, TakenSubdomainIsRefusedUntilItsTunnelDisconnects)
{
    startGateway();
    LocalSite site;
    Process& first = startClient(site.port(), {"-subdomain", "taken"});
    EXPECT_EQ(onlineName(first), "taken");

    Process& second = startClient(site.port(), {"-subdomain", "taken"});
    waitForExit(second);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(maskLogTimes(second.err), refused("ERROR subdomain \"taken\" is already in use"));

    stopProgram(first);
    logSinceStart("Tunnel taken disconnected");
    Process& third = startClient(site.port(), {"-subdomain", "taken"});
    EXPECT_EQ(onlineName(third), "taken");
    EXPECT_EQ(logSinceStart("Tunnel taken online", 2),
              logged("Tunnel taken online (no token needed)") +
                  logged("Registration refused: subdomain \"taken\" is already in use") +
                  logged("Tunnel taken disconnected") + logged("Tunnel taken online (no token needed)"));
}

struct FirstLineCase {
    std::string name;
    std::string sent;
    std::string reply;  // empty: the connection is closed without a reply
    std::string logLine;
    // The gateway stopped reading: the bytes it left unread turn its close
    // into a reset.
    bool cutOff = false;
};

class FirstLineTest : public GatewayTest, public ::testing::WithParamInterface<FirstLineCase> {};

TEST_P(FirstLineTest, ControlPortTellsConnectionsByTheirFirstLine)
{
    const FirstLineCase& c = GetParam();
    startGateway();
    OwnedFd conn(connectLoopback(controlPort));
    sendAll(conn.fd, c.sent);
    // A refused or unknown connection is closed at once; an accepted one
    // stays open.
    if (c.cutOff) {
        const Drained drained = readUntilClose(conn.fd, promptly);
        EXPECT_FALSE(drained.eof || drained.timedOut) << "not reset: " << (drained.eof ? "closed" : "still open");
        EXPECT_EQ(drained.bytes, "");
    } else {
        EXPECT_EQ(c.reply.empty() ? untilClosed(conn.fd) : readLineFd(conn.fd, patience), c.reply);
    }
    EXPECT_EQ(logSinceStart(c.logLine), logged(c.logLine));
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, FirstLineTest,
    ::testing::Values(
        FirstLineCase{"Unknown", "HELLO there\n", "",
                      "Closed a connection on the control port: its first line is neither REGISTER nor DATA"},
        FirstLineCase{"LowerCaseKeyword", "register app\n", "",
                      "Closed a connection on the control port: its first line is neither REGISTER nor DATA"},
        FirstLineCase{"TooLong", "REGISTER " + std::string(5000, 'a'), "",
                      "Closed a connection on the control port: its first line is longer than 4096 bytes", true},
        FirstLineCase{"ExtraWord", "REGISTER app extra\n", invalidSubdomain("\"app extra\"", "app-extra") + "\n",
                      "Registration refused: " + invalidSubdomain("\"app extra\"", "app-extra").substr(6)},
        FirstLineCase{"UnknownData", "DATA 0123456789abcdef0123456789abcdef\n", "",
                      "Closed a data connection with an unknown or used connection id "
                      "\"0123456789abcdef0123456789abcdef\""},
        FirstLineCase{"CarriageReturnTolerated", "  REGISTER crlf-app\r\n", "SUCCESS crlf-app\n",
                      "Tunnel crlf-app online (no token needed)"}),
    CaseName());

// ---------------------------------------------------------------------------
// The approval page.

class ApprovalTest : public GatewayTest {
protected:
    void SetUp() override
    {
        startGateway({"-tokens", "tvt_only", "-domain", "Dev.Example"});
        client = &startClient(site.port(), {"-subdomain", "pending-app"});
        session = pendingSession(*client);
        pendingOut = connecting(controlPort) + authorization(session);
        const Response page = fetch(webPort, get("/developer-tunnels/auth?session=" + session, webHost()));
        ASSERT_EQ(page.status, 200);
        pageBody = page.body;
        secret = attribute(page.body, "secret");
        ASSERT_TRUE(isRandomId(secret)) << page.body;
    }

    Response decide(const std::string& form)
    {
        return fetch(webPort, post("/developer-tunnels/auth", form, webHost()));
    }

    // A request through the approved tunnel under `host`, answered by the
    // site, and its row on the client's screen.
    void expectServedThroughTheTunnel(const std::string& host)
    {
        const std::string request = "GET /after-approval HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        OwnedFd conn = sendPublic(request);
        EXPECT_EQ(untilClosed(conn.fd), LocalSite::answer);
        EXPECT_EQ(site.requests(), std::vector<std::string>{withForwardedHeaders(request)});
        const std::string requestRow = row("GET", "/after-approval", green, "200 OK");
        EXPECT_TRUE(waitForOutput(*client, requestRow, patience)) << client->out;
        EXPECT_EQ(client->out, pendingOut + dashboard("pending-app", site.port()) + requestRow);
    }

    // The form as the operator sends it, signed in with the gateway's token.
    std::string signedIn(const std::string& decision) const
    {
        return "session=" + session + "&secret=" + secret + "&token=tvt_only&decision=" + decision;
    }

    LocalSite site;
    Process* client = nullptr;
    std::string session;
    std::string secret;
    std::string pendingOut;
    std::string pageBody;
};

TEST_F(ApprovalTest, PageShowsTheRequestWithApproveAndDeny)
{
    EXPECT_NE(pageBody.find("<strong>pending-app</strong> online at <code>http://pending-app.localhost:" +
                            std::to_string(publicPort) + "</code>"),
              std::string::npos)
        << pageBody;
    EXPECT_EQ(attribute(pageBody, "session"), session);
    EXPECT_NE(pageBody.find("<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>"),
              std::string::npos);
    EXPECT_NE(pageBody.find("<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>"),
              std::string::npos);
}

TEST_F(ApprovalTest, PageShowsWhatIsAskedWhenAndFromWhereAndAsksForAToken)
{
    const std::string time = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}";
    EXPECT_TRUE(std::regex_search(pageBody, std::regex("<table>\n"
                                                       "<tr><th>Name</th><td><code>pending-app</code></td></tr>\n"
                                                       "<tr><th>Asked at</th><td>" + time + "</td></tr>\n"
                                                       "<tr><th>From</th><td><code>127\\.0\\.0\\.1:\\d+</code></td></tr>\n"
                                                       "<tr><th>Expires at</th><td>" + time + "</td></tr>\n"
                                                       "</table>\n")))
        << pageBody;
    EXPECT_NE(pageBody.find("<input type=\"password\" id=\"token\" name=\"token\" autocomplete=\"off\" required>"),
              std::string::npos)
        << pageBody;
}

TEST_F(ApprovalTest, PageAnswersOnlyItsOwnHostNames)
{
    const std::string port = std::to_string(webPort);
    const std::vector<std::pair<std::string, int>> hosts{
        {"localhost:" + port, 200},       {"LocalHost:" + port, 200},        {"127.0.0.1:" + port, 200},
        {"[::1]:" + port, 200},           {"dev.example:" + port, 200},      {"DEV.example:" + port, 200},
        {"localhost", 421},               {"localhost:" + port + "0", 421},  {"localhost.:" + port, 421},
        {"app.localhost:" + port, 421},   {"127.0.0.2:" + port, 421},        {"[::2]:" + port, 421},
        {"dev.example.evil:" + port, 421}, {"evil-dev.example:" + port, 421}, {"evil.example:" + port, 421},
        {"localhost:" + port + "@evil", 421}, {"", 421},
    };
    for (const auto& [host, status] : hosts) {
        const Response page = fetch(webPort, get("/developer-tunnels/auth?session=" + session, host));
        EXPECT_EQ(page.status, status) << host;
        if (status != 200) {
            EXPECT_EQ(page.body.find(secret), std::string::npos) << host;
        }
    }
}

// A tunnel whose local port is the approval page's own: the visitor gets a
// page that says so and what to do, and the client's row names the loop.
TEST_F(GatewayTest, TunnelToTheApprovalPageIsToldWhatHappened)
{
    startGateway({"-tokens", "tvt_only"});
    Process& client = startClient(webPort, {"-token", "tvt_only", "-subdomain", "loop"});
    ASSERT_EQ(onlineName(client), "loop");
    const Response page = fetch(publicPort, get("/", publicHost("loop")));
    EXPECT_EQ(page.status, 508);
    const std::string port = std::to_string(webPort);
    EXPECT_NE(page.body.find("<title>Tunnel reaches the gateway itself - Tarvelune tunnel gateway</title>"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("<p>The tunnel <strong>loop</strong> passes its requests to port " + port +
                             " on the machine of its client, and there this gateway's approval page answers, not a "
                             "web server of yours.</p>\n<p>Start your server on a port of its own and run the tunnel "
                             "client for that port (<code>tarvelune-tunnel PORT</code>); or, if your server must have "
                             "port " + port + ", start the gateway with <code>-web</code> and another port for its "
                             "approval page.</p>\n"),
              std::string::npos)
        << page.body;
    const std::string loopRow = row("GET", "/", red, "508 Loop Detected");
    EXPECT_TRUE(waitForOutput(client, loopRow, patience)) << client.out;
    // Asked for directly, without passing through a tunnel, a tunnel's
    // name is still no host of the page's.
    EXPECT_EQ(fetch(webPort, get("/", publicHost("loop"))).status, 421);
}

// What the page says after a wrong token, with `left` tries.
std::string triesLeft(int left)
{
    return "<p><strong>That is not one of this gateway's authtokens.</strong> " + std::to_string(left) +
           (left == 1 ? " try" : " tries") + " left: this request is refused after 5 wrong authtokens, and an address "
           "that sends 10 (on the approval page and the control port together) may not try one for 900s.</p>\n";
}

// The address's count is the page's too: after wrong tokens on the control
// port, the page names the tries the address has left, fewer than the
// request's own, and the last one locks the address out.
TEST_F(ApprovalTest, TriesLeftCountTheAddresssWrongTokensOnTheControlPort)
{
    for (int attempt = 1; attempt <= 7; ++attempt) {
        OwnedFd control(connectLoopback(controlPort));
        sendAll(control.fd, "REGISTER guess token=tvt_guess\n");
        EXPECT_EQ(readLineFd(control.fd, patience).rfind("ERROR token not accepted", 0), 0u);
    }
    const std::string wrong = "session=" + session + "&secret=" + secret + "&token=tvt_guess&decision=approve";
    for (int left : {2, 1}) {
        const Response refusedTry = decide(wrong);
        EXPECT_EQ(refusedTry.status, 403);
        EXPECT_NE(refusedTry.body.find(triesLeft(left)), std::string::npos) << refusedTry.body;
    }
    const Response last = decide(wrong);
    EXPECT_EQ(last.status, 429);
    EXPECT_NE(last.body.find("<p>Sign-in refused: too many wrong authtokens from this address; try again in 900s."
                             "</p>\n"),
              std::string::npos)
        << last.body;
    EXPECT_EQ(decide(signedIn("approve")).status, 429);
}

TEST_F(ApprovalTest, WrongTokensEndTheRequestAndThenEvenTheRightOneIsRefused)
{
    std::string log = logged("Tunnel pending-app waiting for approval");
    for (int attempt = 1; attempt < 5; ++attempt) {
        const Response refusedTry =
            decide("session=" + session + "&secret=" + secret + "&token=tvt_guess" + std::to_string(attempt) +
                   "&decision=approve");
        EXPECT_EQ(refusedTry.status, 403);
        EXPECT_NE(refusedTry.body.find(triesLeft(5 - attempt)), std::string::npos) << refusedTry.body;
        EXPECT_EQ(attribute(refusedTry.body, "session"), session);  // the form again, to try once more
        log += logged("Tunnel pending-app: wrong authtoken on the approval page (try " + std::to_string(attempt) +
                      " of 5)");
    }
    EXPECT_EQ(client->out, pendingOut);

    const std::string lockedText = "<p>The request to put <strong>pending-app</strong> online is refused: 5 sign-ins "
                                   "with a wrong authtoken.</p>\n";
    const Response fifth = decide("session=" + session + "&secret=" + secret + "&token=tvt_guess5&decision=deny");
    EXPECT_EQ(fifth.status, 403);
    EXPECT_NE(fifth.body.find(lockedText), std::string::npos) << fifth.body;
    waitForExit(*client);
    EXPECT_EQ(client->status, 1);
    EXPECT_EQ(client->out, pendingOut);
    EXPECT_EQ(maskLogTimes(client->err), refused("ERROR authorization refused: too many failed sign-in attempts"));
    log += logged("Tunnel pending-app: wrong authtoken on the approval page (try 5 of 5)") +
           logged("Tunnel pending-app refused: 5 wrong authtokens") + logged("Tunnel pending-app disconnected");
    EXPECT_EQ(logSinceStart("disconnected"), log);

    // From now on the right token changes nothing either, and the page says why.
    for (const std::string decision : {"approve", "deny"}) {
        const Response late = decide(signedIn(decision));
        EXPECT_EQ(late.status, 403);
        EXPECT_NE(late.body.find(lockedText), std::string::npos) << late.body;
    }
    const Response page = fetch(webPort, get("/developer-tunnels/auth?session=" + session, webHost()));
    EXPECT_EQ(page.status, 403);
    EXPECT_NE(page.body.find(lockedText), std::string::npos) << page.body;
    EXPECT_EQ(logSinceStart("disconnected"), log);
    // The name is free again.
    registerTunnel("pending-app", "tvt_only");
}

TEST_F(ApprovalTest, ApproveBringsTheClientOnlineOnce)
{
    // While it waits it holds no name: another registration may wait for
    // the same one, and gives way when this one is approved.
    OwnedFd rival(connectLoopback(controlPort));
    sendAll(rival.fd, "REGISTER pending-app\n");
    EXPECT_EQ(readLineFd(rival.fd, patience).rfind("PENDING_AUTH ", 0), 0u);

    const std::string form = signedIn("approve");
    const Response approved = decide(form);
    EXPECT_EQ(approved.status, 200);
    EXPECT_NE(approved.body.find("<strong>pending-app</strong> is online"), std::string::npos) << approved.body;
    EXPECT_EQ(onlineName(*client), "pending-app");
    EXPECT_EQ(client->out, pendingOut + dashboard("pending-app", site.port()));
    EXPECT_EQ(untilClosed(rival.fd), "ERROR subdomain \"pending-app\" was taken by an approved tunnel while this "
                                    "registration waited for approval\n");

    // The session is used up: a replay changes nothing.
    EXPECT_EQ(decide(form).status, 404);
    EXPECT_EQ(decide(signedIn("deny")).status, 404);
    EXPECT_EQ(fetch(webPort, get("/developer-tunnels/auth?session=" + session, webHost())).status, 404);
    EXPECT_EQ(client->out, pendingOut + dashboard("pending-app", site.port()));
    EXPECT_EQ(logSinceStart("Tunnel pending-app disconnected"),
              logged("Tunnel pending-app waiting for approval") + logged("Tunnel pending-app waiting for approval") +
                  logged("Tunnel pending-app approved, online") +
                  logged("Tunnel pending-app: a registration waiting for approval is refused, the name is online") +
                  logged("Tunnel pending-app disconnected"));
    // Online means served: the approved tunnel stays up and takes requests.
    expectServedThroughTheTunnel(publicHost("pending-app"));
}

// Every answer of the page keeps it out of frames, scripts and other
// sites' Referer headers: the page itself, a refusal, and an approval.
TEST_F(ApprovalTest, EveryAnswerCarriesTheSecurityHeaders)
{
    const Response page = fetch(webPort, get("/developer-tunnels/auth?session=" + session, webHost()));
    const Response refusedTry = decide("session=" + session + "&secret=" + secret + "&token=tvt_guess&decision=approve");
    const Response approved = decide(signedIn("approve"));
    ASSERT_EQ(refusedTry.status, 403);
    ASSERT_EQ(approved.status, 200);
    for (const Response* answer : {&page, &refusedTry, &approved}) {
        EXPECT_EQ(headerValue(answer->head, "X-Frame-Options"), "DENY") << answer->head;
        EXPECT_EQ(headerValue(answer->head, "Content-Security-Policy"),
                  "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'")
            << answer->head;
        EXPECT_EQ(headerValue(answer->head, "Referrer-Policy"), "same-origin") << answer->head;
    }
}

// Where a client built for the -domain sends its developer: the domain
// itself on the public port. There the page answers to the domain alone,
// shows public URLs under it and decides as on the web port.
TEST_F(ApprovalTest, PublicPortServesThePageUnderTheDomainItself)
{
    const std::string port = std::to_string(publicPort);
    const std::string target = "/developer-tunnels/auth?session=" + session;
    const std::vector<std::pair<std::string, std::string>> hosts{
        {"dev.example:" + port, "<h1>Authorize tunnel</h1>"},
        {"DEV.Example:" + port, "<h1>Authorize tunnel</h1>"},
        {"dev.example", "<h1>Tunnel not found</h1>"},  // port 80, which is not this one
        {"dev.example:" + std::to_string(webPort), "<h1>Tunnel not found</h1>"},
        {"localhost:" + port, "<h1>Tunnel not found</h1>"},
        {"127.0.0.1:" + port, "<h1>Tunnel not found</h1>"},
        {"evil.dev.example:" + port, "<h1>Tunnel not found</h1>"},
        {"dev.example.evil:" + port, "<h1>Tunnel not found</h1>"},
    };
    for (const auto& [host, heading] : hosts) {
        const Response page = fetch(publicPort, get(target, host));
        EXPECT_NE(page.body.find(heading), std::string::npos) << host << "\n" << page.body;
    }
    const Response page = fetch(publicPort, get(target, "dev.example:" + port));
    EXPECT_EQ(page.status, 200);
    const std::string url = "http://pending-app.dev.example:" + port;
    EXPECT_NE(page.body.find("online at <code>" + url + "</code>"), std::string::npos) << page.body;

    // The page's own origin on this port is the domain's; localhost's is foreign here.
    const std::string form = signedIn("approve");
    const std::string domainHost = "dev.example:" + port;
    EXPECT_EQ(fetch(publicPort, post("/developer-tunnels/auth", form, domainHost,
                                            "Origin: http://localhost:" + port + "\r\n"))
                  .status,
              403);
    const Response approved =
        fetch(publicPort, post("/developer-tunnels/auth", form, domainHost, "Origin: http://" + domainHost + "\r\n"));
    EXPECT_EQ(approved.status, 200);
    EXPECT_NE(approved.body.find("is online at <a href=\"" + url + "\">"), std::string::npos) << approved.body;
    EXPECT_EQ(onlineName(*client), "pending-app");
    EXPECT_EQ(client->out, pendingOut + dashboard("pending-app", site.port()));
    expectServedThroughTheTunnel("pending-app.dev.example:" + port);
}

TEST_F(ApprovalTest, DenyEndsTheClientWithTheRefusal)
{
    const Response denied = decide(signedIn("deny"));
    EXPECT_EQ(denied.status, 200);
    waitForExit(*client);
    EXPECT_EQ(client->status, 1);
    EXPECT_EQ(client->out, pendingOut);
    EXPECT_EQ(maskLogTimes(client->err), refused("ERROR authorization denied"));
    EXPECT_EQ(logSinceStart("disconnected"), logged("Tunnel pending-app waiting for approval") +
                                                 logged("Tunnel pending-app denied") +
                                                 logged("Tunnel pending-app disconnected"));
    // The name is free again.
    registerTunnel("pending-app", "tvt_only");
}

TEST_F(ApprovalTest, ClientThatGivesUpFreesItsSession)
{
    stopProgram(*client);
    logSinceStart("disconnected before approval");
    EXPECT_EQ(decide(signedIn("approve")).status, 404);
    registerTunnel("pending-app", "tvt_only");
}

struct BadDecisionCase {
    std::string name;
    // Posted to the page when not empty, signed in with the right token
    // unless it says otherwise. {session} and {secret} stand for the real
    // values, here and in `raw` and `headers`; {web} for the page's host
    // and port, {webport} for its port alone.
    std::string form;
    std::string raw;  // sent as it is otherwise
    int status;
    std::string headers = "";  // more header lines for the form
    std::string host = "{web}";
};

class BadDecisionTest : public ApprovalTest, public ::testing::WithParamInterface<BadDecisionCase> {
protected:
    std::string filled(std::string text) const
    {
        const std::pair<std::string, std::string> values[] = {
            {"{session}", session}, {"{secret}", secret}, {"{web}", webHost()}, {"{webport}", std::to_string(webPort)}};
        for (const auto& [mark, value] : values)
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
                text.replace(at, mark.size(), value);
        return text;
    }
};

TEST_P(BadDecisionTest, ErrorPageAndNothingChanges)
{
    const BadDecisionCase& c = GetParam();
    const std::string request = c.form.empty() ? filled(c.raw)
                                               : post("/developer-tunnels/auth", filled(c.form), filled(c.host),
                                                      filled(c.headers));
    const Response response = fetch(webPort, request);
    EXPECT_EQ(response.status, c.status) << response.head << response.body;
    EXPECT_NE(response.head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(response.head.find("Content-Length: " + std::to_string(response.body.size()) + "\r\n"),
              std::string::npos);

    // Still pending: the right decision still works.
    EXPECT_EQ(client->out, pendingOut);
    EXPECT_EQ(decide(signedIn("approve")).status, 200);
    EXPECT_EQ(onlineName(*client), "pending-app");
}

const std::string unknownSession(32, '0');
const std::string approve = "session={session}&secret={secret}&token=tvt_only&decision=approve";

INSTANTIATE_TEST_SUITE_P(
    Gateway, BadDecisionTest,
    ::testing::Values(
        BadDecisionCase{"MissingSecret", "session={session}&token=tvt_only&decision=approve", "", 403},
        BadDecisionCase{"WrongSecret", "session={session}&secret=0{secret}&token=tvt_only&decision=approve", "", 403},
        BadDecisionCase{"SecretOfOtherLength", "session={session}&secret=00&token=tvt_only&decision=approve", "", 403},
        BadDecisionCase{"EmptySecret", "session={session}&secret=&token=tvt_only&decision=approve", "", 403},
        BadDecisionCase{"MissingToken", "session={session}&secret={secret}&decision=approve", "", 403},
        BadDecisionCase{"EmptyToken", "session={session}&secret={secret}&token=&decision=approve", "", 403},
        BadDecisionCase{"WrongToken", "session={session}&secret={secret}&token=tvt_onl&decision=approve", "", 403},
        BadDecisionCase{"WrongTokenDenies", "session={session}&secret={secret}&token=x&decision=deny", "", 403},
        BadDecisionCase{"UnknownSession",
                        "session=" + unknownSession + "&secret={secret}&token=tvt_only&decision=approve", "", 404},
        BadDecisionCase{"NoSession", "secret={secret}&token=tvt_only&decision=approve", "", 400},
        BadDecisionCase{"UnknownDecision", "session={session}&secret={secret}&token=tvt_only&decision=maybe", "", 400},
        BadDecisionCase{"NoDecision", "session={session}&secret={secret}&token=tvt_only", "", 400},
        BadDecisionCase{"BodyTooLarge", approve + "&pad=" + std::string(9000, 'x'), "", 413},
        BadDecisionCase{"ForeignOrigin", approve, "", 403, "Origin: http://evil.example\r\n"},
        BadDecisionCase{"OriginOnOtherPort", approve, "", 403, "Origin: http://localhost:1\r\n"},
        BadDecisionCase{"HttpsOrigin", approve, "", 403, "Origin: https://{web}\r\n"},
        BadDecisionCase{"NullOrigin", approve, "", 403, "Origin: null\r\n"},
        BadDecisionCase{"TwoOrigins", approve, "", 403, "Origin: http://{web}\r\nOrigin: http://evil.example\r\n"},
        BadDecisionCase{"ForeignHost", approve, "", 421, "", "evil.example:{webport}"},
        BadDecisionCase{"ForeignHostOwnOrigin", approve, "", 421, "Origin: http://evil.example:{webport}\r\n",
                        "evil.example:{webport}"},
        BadDecisionCase{"HostOnOtherPort", approve, "", 421, "", "localhost:1"},
        BadDecisionCase{"HostWithoutPort", approve, "", 421, "", "localhost"},
        BadDecisionCase{"ForeignHostPage", "", get("/developer-tunnels/auth?session={session}", "evil.example:{webport}"),
                        421},
        BadDecisionCase{"NoHostPage", "", "GET /developer-tunnels/auth?session={session} HTTP/1.1\r\n\r\n", 400},
        BadDecisionCase{"TwoHostsPage", "",
                        "GET /developer-tunnels/auth?session={session} HTTP/1.1\r\nHost: {web}\r\n"
                        "Host: evil.example\r\n\r\n",
                        400},
        BadDecisionCase{"UnknownSessionPage", "", get("/developer-tunnels/auth?session=" + unknownSession, "{web}"),
                        404},
        BadDecisionCase{"NoSessionPage", "", get("/developer-tunnels/auth", "{web}"), 400},
        BadDecisionCase{"OtherPath", "", get("/", "{web}"), 404},
        BadDecisionCase{"OtherMethod", "",
                        "PUT /developer-tunnels/auth HTTP/1.1\r\nHost: {web}\r\n"
                        "Content-Length: 0\r\n\r\n",
                        405},
        BadDecisionCase{"NoLength", "", "POST /developer-tunnels/auth HTTP/1.1\r\nHost: {web}\r\n\r\n", 411},
        BadDecisionCase{"HeadTooLarge", "",
                        "GET /developer-tunnels/auth HTTP/1.1\r\nX-Fill: " + std::string(70000, 'x') + "\r\n\r\n", 431},
        BadDecisionCase{"NotHttp", "", "hello\r\n\r\n", 400}),
    CaseName());

// Someone who can reach the gateway but holds no token does all that the
// page lets anyone do: registers, fetches the page with the session id the
// gateway gave out, and submits every form on it with its own fields, as
// approve and as whatever its buttons say, under the gateway's host name
// and under a foreign one (as a page using DNS rebinding would).
TEST_F(GatewayTest, StrangersWholeTryNeverComesOnline)
{
    startGateway({"-tokens", "tvt_only", "-domain", "dev.example"});
    OwnedFd stranger(connectLoopback(controlPort));
    sendAll(stranger.fd, "REGISTER mallory\n");
    const std::string pending = readLineFd(stranger.fd, patience);
    ASSERT_EQ(pending.rfind("PENDING_AUTH ", 0), 0u) << pending;
    const std::string target = "/developer-tunnels/auth?session=" + pending.substr(13, pending.size() - 14);

    const std::string port = std::to_string(webPort);
    const std::vector<std::string> foreignHosts{"evil.example:" + port, "dev.example.evil.example:" + port};
    for (const auto& host : foreignHosts) EXPECT_EQ(fetch(webPort, get(target, host)).status, 421) << host;

    const Response page = fetch(webPort, get(target, webHost()));
    ASSERT_EQ(page.status, 200);
    const std::vector<PageForm> forms = formsOf(page.body);
    ASSERT_EQ(forms.size(), 1u) << page.body;
    ASSERT_FALSE(forms.front().buttons.empty()) << page.body;
    int submitted = 0;
    for (const PageForm& form : forms) {
        auto choices = form.buttons;
        choices.emplace_back("decision", "approve");
        for (const auto& choice : choices) {
            auto fields = form.fields;
            fields.push_back(choice);
            const std::string body = urlEncoded(fields);
            for (const std::string& host : {webHost(), foreignHosts[0], foreignHosts[1]}) {
                for (const std::string& origin : {std::string(), "Origin: http://" + host + "\r\n"}) {
                    const Response answer = fetch(webPort, post(form.action, body, host, origin));
                    EXPECT_TRUE(answer.status == 403 || answer.status == 421)
                        << answer.status << " for " << host << " " << origin << body;
                    ++submitted;
                }
            }
        }
    }
    EXPECT_EQ(submitted, 3 * 3 * 2);

    // Nothing was sent to the stranger, no tunnel answers under the name,
    // and the gateway approved nothing.
    const Drained toStranger = readUntilClose(stranger.fd, 300ms);
    EXPECT_EQ(toStranger.bytes, "");
    EXPECT_TRUE(toStranger.timedOut) << "the stranger's registration was ended";
    EXPECT_EQ(fetch(publicPort, get("/", publicHost("mallory"))).status, 404);
    EXPECT_EQ(logSinceStart("Tunnel mallory waiting for approval"), logged("Tunnel mallory waiting for approval"));
}

TEST_F(GatewayTest, UnapprovedRegistrationExpires)
{
    startGateway({"-tokens", "tvt_only", "-approval-timeout", "400ms"});
    EXPECT_EQ(startupLog.substr(startupLog.rfind("<time>")),
              logged("Registrations need one of 1 token or approval on the approval page within 400ms"));
    LocalSite site;
    Process& client = startClient(site.port(), {"-subdomain", "expiring"});
    const std::string session = pendingSession(client);
    waitForExit(client);
    EXPECT_EQ(client.status, 1);
    EXPECT_EQ(client.out, connecting(controlPort) + authorization(session));
    EXPECT_EQ(maskLogTimes(client.err), refused("ERROR authorization request expired (not approved within 400ms)"));
    EXPECT_EQ(logSinceStart("disconnected"), logged("Tunnel expiring waiting for approval") +
                                                 logged("Tunnel expiring: approval request expired after 400ms") +
                                                 logged("Tunnel expiring disconnected"));

    // The page says so, and deciding now changes nothing.
    const std::string expired =
        "<p>The request to put <strong>expiring</strong> online has expired; the name is free again.</p>\n";
    const Response page = fetch(webPort, get("/developer-tunnels/auth?session=" + session, webHost()));
    EXPECT_EQ(page.status, 410);
    EXPECT_NE(page.body.find(expired), std::string::npos) << page.body;
    const Response late = fetch(
        webPort, post("/developer-tunnels/auth", "session=" + session + "&token=tvt_only&decision=approve", webHost()));
    EXPECT_EQ(late.status, 410);
    EXPECT_NE(late.body.find(expired), std::string::npos) << late.body;
    registerTunnel("expiring", "tvt_only");
}

// A stranger that keeps its connection open and never reads: its wait
// ends all the same, not when the stranger lets go.
TEST_F(GatewayTest, ExpiryFreesTheNameOfAClientThatHoldsOn)
{
    startGateway({"-tokens", "tvt_only", "-approval-timeout", "3s"});
    OwnedFd stranger(connectLoopback(controlPort));
    sendAll(stranger.fd, "REGISTER held\n");
    logSinceStart("Tunnel held waiting for approval");
    logSinceStart("approval request expired");
    registerTunnel("held", "tvt_only");
    EXPECT_EQ(readLineFd(stranger.fd, patience).rfind("PENDING_AUTH ", 0), 0u);
    EXPECT_EQ(untilClosed(stranger.fd), "ERROR authorization request expired (not approved within 3s)\n");
}

// Tokens kept out of the process list: from a file and from the
// environment, together with any on the command line.
TEST_F(GatewayTest, TokensFromFileAndEnvironment)
{
    char path[] = "/tmp/gateway-tokens-XXXXXX";
    {
        OwnedFd file(::mkstemp(path));
        ASSERT_GE(file.fd, 0);
        std::ofstream(path) << "# the team's tokens\n\n  tvt_file_one \r\ntvt_file_two\n\t# old: tvt_gone\n";
    }
    ::setenv("TARVELUNE_GATEWAY_TOKENS", "tvt_env,,tvt_env_two", 1);
    startGateway({"-tokens-file", path, "-tokens", "tvt_cli"});
    ::unsetenv("TARVELUNE_GATEWAY_TOKENS");
    ::unlink(path);
    EXPECT_EQ(startupLog.substr(startupLog.rfind("<time>")),
              logged("Registrations need one of 5 tokens or approval on the approval page within 600s"));

    int n = 0;
    for (const std::string token : {"tvt_file_one", "tvt_file_two", "tvt_env", "tvt_env_two", "tvt_cli"})
        registerTunnel("via-" + std::to_string(++n), token);
    for (const std::string token : {"tvt_gone", "# old: tvt_gone", "tvt_env,,tvt_env_two", " tvt_file_one"}) {
        OwnedFd control(connectLoopback(controlPort));
        sendAll(control.fd, "REGISTER random token=" + token + "\n");
        EXPECT_EQ(readLineFd(control.fd, patience), "ERROR " + tokenNotAccepted + "\n") << token;
    }
    logSinceStart("Registration refused: " + tokenNotAccepted, 4);
    EXPECT_EQ(gateway.err.find("tvt_"), std::string::npos) << "a token reached the log";
}

// The tokens file read again on SIGHUP: a token removed ends the tunnels
// that came with it and is refused from then on like a wrong one; a token
// added works at once; the other tokens and their tunnels stay. A file
// that cannot be read, or holds no tokens, leaves the tokens in use.
TEST_F(GatewayTest, TokensFileReadAgainOnHangUp)
{
    char path[] = "/tmp/gateway-tokens-XXXXXX";
    {
        OwnedFd file(::mkstemp(path));
        ASSERT_GE(file.fd, 0);
    }
    std::ofstream(path) << "tvt_keep\ntvt_drop\n";
    startGateway({"-tokens-file", path, "-tokens", "tvt_cli"});
    LocalSite site;
    Process& dropped = startClient(site.port(), {"-subdomain", "dropped", "-token", "tvt_drop"});
    Process& kept = startClient(site.port(), {"-subdomain", "kept", "-token", "tvt_keep"});
    Process& besideFile = startClient(site.port(), {"-subdomain", "beside", "-token", "tvt_cli"});
    ASSERT_EQ(onlineName(dropped), "dropped");
    ASSERT_EQ(onlineName(kept), "kept");
    ASSERT_EQ(onlineName(besideFile), "beside");

    // A visitor of a kept tunnel asks again and again from before the
    // reload until the dropped tunnel has ended: not one request may fail.
    std::atomic<bool> reloadDone{false};
    std::atomic<int> servedAfterReload{0};
    std::vector<std::string> failures;
    std::thread visitor([&] {
        const std::string request = "GET / HTTP/1.1\r\nHost: " + publicHost("kept") + "\r\nConnection: close\r\n\r\n";
        while (servedAfterReload < 20 && failures.size() < 5) {
            const bool after = reloadDone;
            OwnedFd conn(connectLoopback(publicPort));
            sendAll(conn.fd, request);
            const Drained drained = readUntilClose(conn.fd, promptly);
            if (!drained.eof || drained.bytes != LocalSite::answer)
                failures.push_back(drained.bytes.substr(0, 200) + (drained.eof ? "" : " (no close)"));
            else if (after)
                ++servedAfterReload;
        }
    });
    std::ofstream(path, std::ios::trunc) << "tvt_keep\ntvt_new\n";
    EXPECT_EQ(::kill(gateway.pid, SIGHUP), 0);
    waitForExit(dropped);
    reloadDone = true;
    visitor.join();
    EXPECT_EQ(failures, std::vector<std::string>()) << "requests to a kept tunnel failed across the reload";
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(maskLogTimes(dropped.err), disconnectedEof);
    const std::string reloaded = logSinceStart("Tunnel dropped disconnected");
    EXPECT_NE(reloaded.find(logged("Reloaded the tokens file " + std::string(path) + ": 2 tokens") +
                            logged("Tunnel dropped ended: its token is no longer in the tokens file")),
              std::string::npos)
        << reloaded;
    OwnedFd refused(connectLoopback(controlPort));
    sendAll(refused.fd, "REGISTER again token=tvt_drop\n");
    EXPECT_EQ(readLineFd(refused.fd, patience), "ERROR " + tokenNotAccepted + "\n");
    OwnedFd added = registerTunnel("added", "tvt_new");
    for (const std::string name : {"kept", "beside"}) {
        OwnedFd conn = sendPublic("GET / HTTP/1.1\r\nHost: " + publicHost(name) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(untilClosed(conn.fd), LocalSite::answer) << name;
    }

    // Registrations while the file is read again, on whichever loops they
    // come: a kept token works throughout (ThreadSanitizer, under which
    // the test command runs this, tells a token check beside the swap).
    // A random name: no other question to the names comes before the check.
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(::kill(gateway.pid, SIGHUP), 0);
        OwnedFd during(connectLoopback(controlPort));
        sendAll(during.fd, "REGISTER random token=tvt_keep\n");
        EXPECT_EQ(readLineFd(during.fd, patience).rfind("SUCCESS ", 0), 0u);
    }
    // Signals sent this close together may come as fewer: no count of the
    // reloads is owed.

    // Neither a file gone nor an empty one changes the tokens in use.
    ::unlink(path);
    ASSERT_EQ(::kill(gateway.pid, SIGHUP), 0);
    logSinceStart("Reloading the tokens file " + std::string(path) + " failed, the tokens in use stay: ");
    std::ofstream(path) << "# none yet\n";
    ASSERT_EQ(::kill(gateway.pid, SIGHUP), 0);
    EXPECT_NE(logSinceStart("failed, the tokens in use stay: no tokens in it")
                  .find(logged("Reloading the tokens file " + std::string(path) +
                               " failed, the tokens in use stay: no tokens in it")),
              std::string::npos);
    ::unlink(path);
    OwnedFd stillNew = registerTunnel("still-new", "tvt_new");
    EXPECT_EQ(gateway.err.find("tvt_"), std::string::npos) << "a token reached the log";
}

// A tokens file the operator got wrong: too large, not a file at all, or
// with a line that is not a token. At start the gateway refuses it; on
// SIGHUP the tokens in use stay, with one log line saying why, no thread
// is left waiting on it and the memory it took is given back.
struct HostileTokensFile {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string problem;
};

void PrintTo(const HostileTokensFile& c, std::ostream* out) { *out << c.name; }

// A field of /proc/PID/status, such as "VmRSS" (in kB); -1 without one.
long statusField(int pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

class HostileTokensFileTest : public GatewayTest, public ::testing::WithParamInterface<HostileTokensFile> {};

TEST_P(HostileTokensFileTest, IsRefusedAndTheTokensInUseStay)
{
    const HostileTokensFile& c = GetParam();
    char dir[] = "/tmp/gateway-tokens-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/tokens";
    c.make(path);
    const RunResult refused = runProgram(GATEWAY_BINARY, {"-tokens-file", path}, patience, "tarvelune-gateway");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err.substr(0, refused.err.find('\n') + 1),
              "invalid value \"" + path + "\" for flag -tokens-file: " + c.problem + "\n");

    ::unlink(path.c_str());
    std::ofstream(path) << "tvt_kept\n";
    startGateway({"-tokens-file", path});
    registerTunnel("before", "tvt_kept");
    const long memory = statusField(gateway.pid, "VmRSS");
    ::unlink(path.c_str());
    c.make(path);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(::kill(gateway.pid, SIGHUP), 0);
        const std::string failed =
            "Reloading the tokens file " + path + " failed, the tokens in use stay: " + c.problem;
        EXPECT_NE(logSinceStart(failed, round).find(logged(failed)), std::string::npos);
    }
    // No thread is left waiting on the file: each reload's line is logged
    // only once its reading thread has read the file through (a FIFO
    // opened the waiting way never logs). The process's thread count is
    // no check: under load it moved for reasons of its own.
    registerTunnel("after", "tvt_kept");
    EXPECT_LT(statusField(gateway.pid, "VmRSS"), memory + 1024) << "kB kept after the reloads";
    ::unlink(path.c_str());
    ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, HostileTokensFileTest,
    ::testing::Values(
        HostileTokensFile{"NulBytesBeyondAMebibyte",
                          [](const std::string& path) { std::ofstream(path) << std::string(2 << 20, '\0'); },
                          "larger than 1 MiB"},
        HostileTokensFile{"NulBytes",
                          [](const std::string& path) { std::ofstream(path) << std::string(1000, '\0'); },
                          "line 1 is not a token: it holds a space, a control character or a byte that is not ASCII"},
        HostileTokensFile{"LinkToDevZero",
                          [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
                          "not a regular file"},
        HostileTokensFile{"Fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                          "not a regular file"},
        HostileTokensFile{"TwoTokensOnALine",
                          [](const std::string& path) { std::ofstream(path) << "tvt_kept\ntvt_a tvt_b\n"; },
                          "line 2 is not a token: it holds a space, a control character or a byte that is not ASCII"}),
    CaseName());

// ---------------------------------------------------------------------------
// The public side.

TEST_F(GatewayTest, FullRequestThroughGatewayAndClient)
{
    startGateway();
    LocalSite site;
    Process& client = startClient(site.port(), {"-subdomain", "site"});
    ASSERT_EQ(onlineName(client), "site");

    const std::string request = "GET /hello?x=1 HTTP/1.1\r\nHost: " + publicHost("site") +
                                "\r\nUser-Agent: gateway-test\r\nConnection: close\r\n\r\n";
    OwnedFd conn = sendPublic(request);
    EXPECT_EQ(untilClosed(conn.fd), LocalSite::answer);
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests().front(), withForwardedHeaders(request));

    const std::string row = "\033[32mGET    \033[0m /hello?x=1" + std::string(30, ' ') + " \033[32m200 OK\033[0m\n";
    EXPECT_TRUE(waitForOutput(client, row, patience));
    EXPECT_EQ(client.out, connecting(controlPort) + dashboard("site", site.port()) + row);
}

struct HostCase {
    std::string name;
    std::string host;  // {port} stands for the public port; empty: no Host header
    int status;        // 0: routed to the tunnel "known"
};

class HostTest : public GatewayTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostTest, HostHeaderPicksTheTunnel)
{
    const HostCase& c = GetParam();
    startGateway({"-domain", "dev.example", "-wait", "200ms"});
    OwnedFd control = registerTunnel("known");
    std::string host = c.host;
    if (auto at = host.find("{port}"); at != std::string::npos) host.replace(at, 6, std::to_string(publicPort));
    const std::string request =
        host.empty() ? "GET / HTTP/1.1\r\n\r\n" : "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    OwnedFd conn = sendPublic(request);
    if (c.status == 0) {
        EXPECT_TRUE(isRandomId(announced(control.fd)));
        return;
    }
    EXPECT_EQ(parseResponse(untilClosed(conn.fd)).status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Gateway, HostTest,
                         ::testing::Values(HostCase{"LocalhostWithPort", "known.localhost:{port}", 0},
                                           HostCase{"LocalhostWithoutPort", "known.localhost", 0},
                                           HostCase{"AnyLetterCase", "KNOWN.LocalHost:{port}", 0},
                                           HostCase{"TrailingDot", "known.localhost.:{port}", 0},
                                           HostCase{"PublicDomain", "known.dev.example:8080", 0},
                                           HostCase{"UnknownName", "other.localhost:{port}", 404},
                                           HostCase{"BareLocalhost", "localhost:{port}", 404},
                                           HostCase{"TwoLabels", "a.known.localhost:{port}", 404},
                                           HostCase{"OtherDomain", "known.example.org", 404},
                                           HostCase{"IpAddress", "127.0.0.1:{port}", 404},
                                           HostCase{"NoHost", "", 400}),
                         CaseName());

TEST_F(GatewayTest, ServesBothLoopbackAddresses)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);  // where ::1 is sure to exist
    startGateway();
    const std::string both = "127.0.0.1:" + std::to_string(publicPort) + ", [::1]:" + std::to_string(publicPort);
    ASSERT_NE(startupLog.find(both), std::string::npos) << startupLog;
    OwnedFd control = registerTunnel("six");
    OwnedFd conn(connectLoopback(publicPort, true));
    sendAll(conn.fd, get("/", publicHost("six")));
    EXPECT_TRUE(isRandomId(announced(control.fd)));
}

// On a machine without IPv6 (a container, say) the default listen
// addresses still start: ::1 is skipped, 127.0.0.1 serves.
TEST_F(GatewayTest, MissingAddressFamilyIsSkippedAtStart)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    ASSERT_EQ(setIpv6Loopback(false), "");
    const UndoAtEnd restore{[] { return setIpv6Loopback(true); }};
    startGateway();
    EXPECT_NE(startupLog.find("Control port: 127.0.0.1:" + std::to_string(controlPort) + "\n"), std::string::npos)
        << startupLog;
    EXPECT_EQ(startupLog.find("::1"), std::string::npos) << startupLog;
    OwnedFd control = registerTunnel("four");
    OwnedFd conn = sendPublic(get("/", publicHost("four")));
    EXPECT_TRUE(isRandomId(announced(control.fd)));
}

// A client that stops reading its control connection: once the socket's
// buffers (made small here) and the gateway's queue of announcements are
// full, further requests are answered 502 at once instead of being held.
TEST_F(GatewayTest, AnnouncementsBeyondTheQueueGet502)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    ASSERT_EQ(setSmallSocketBuffers(true), "");
    const UndoAtEnd restore{[] { return setSmallSocketBuffers(false); }};
    startGateway({"-wait", "60s"});
    OwnedFd control = registerTunnel("deaf");  // and never read again
    const std::string request = get("/", publicHost("deaf"));
    // The queue holds 1024 lines and the buffers some hundreds: a bounded
    // number of requests fills both. Every 50th is asked whether it was
    // answered; once one was, every later one is too.
    constexpr std::size_t queueCap = 1024, most = 4000;
    std::vector<OwnedFd> held;
    Response refusal;
    while (held.size() < most && refusal.status == 0) {
        held.push_back(sendPublic(request));
        pollfd answered{held.back().fd, POLLIN, 0};
        if (held.size() % 50 == 0 && ::poll(&answered, 1, 100) > 0)
            refusal = parseResponse(readUntilClose(held.back().fd, promptly));
    }
    // A gateway slower than this loop is still at an earlier request: the
    // last one, far beyond the queue, is refused once it gets there.
    if (refusal.status == 0) refusal = parseResponse(readUntilClose(held.back().fd, patience));
    EXPECT_EQ(refusal.status, 502) << "no refusal after " << held.size() << " requests";
    EXPECT_NE(refusal.body.find("<p>Tunnel <code>deaf</code> has too many requests waiting.</p>\n"), std::string::npos)
        << refusal.body;
    EXPECT_GT(held.size(), queueCap) << "refused before the queue was full";
}

TEST_F(GatewayTest, PendingTunnelIsNotReachable)
{
    startGateway({"-tokens", "tvt_only"});
    OwnedFd control(connectLoopback(controlPort));
    sendAll(control.fd, "REGISTER waiting\n");
    EXPECT_EQ(readLineFd(control.fd, patience).rfind("PENDING_AUTH ", 0), 0u);
    EXPECT_EQ(fetch(publicPort, get("/", publicHost("waiting"))).status, 404);
}

TEST_F(GatewayTest, NoDataConnectionInTimeGets502)
{
    startGateway({"-wait", "300ms"});
    OwnedFd control = registerTunnel("slow");
    OwnedFd conn = sendPublic(get("/", publicHost("slow")));
    const std::string id = announced(control.fd);
    ASSERT_TRUE(isRandomId(id)) << id;
    const Response response = parseResponse(untilClosed(conn.fd));
    EXPECT_EQ(response.status, 502);
    EXPECT_NE(response.body.find("did not take this request within 300ms"), std::string::npos) << response.body;

    // Too late: the id is no longer known.
    OwnedFd late = openData(id);
    EXPECT_EQ(untilClosed(late.fd), "");
    EXPECT_EQ(logSinceStart("connection id"),
              logged("Tunnel slow online (no token needed)") +
                  logged("Tunnel slow: no data connection within 300ms, answered 502") +
                  logged("Closed a data connection with an unknown or used connection id \"" + id + "\""));
}

TEST_F(GatewayTest, TunnelGoingAwayAnswersItsWaitingRequests)
{
    startGateway();
    OwnedFd control = registerTunnel("leaving");
    OwnedFd first = sendPublic(get("/1", publicHost("leaving")));
    OwnedFd second = sendPublic(get("/2", publicHost("leaving")));
    announced(control.fd);
    announced(control.fd);
    control.reset();
    for (int fd : {first.fd, second.fd}) {
        const Response response = parseResponse(untilClosed(fd));
        EXPECT_EQ(response.status, 502);
        EXPECT_NE(response.body.find("went offline"), std::string::npos) << response.body;
    }
    logSinceStart("Tunnel leaving disconnected");
    EXPECT_EQ(fetch(publicPort, get("/", publicHost("leaving"))).status, 404);
}

TEST_F(GatewayTest, HeadOverTheLimitGets431)
{
    startGateway();
    // Request line and one header, filled so the whole head is exactly
    // `size` bytes.
    auto head = [](std::size_t size) {
        const std::string start = "GET / HTTP/1.1\r\nHost: x.localhost\r\nX-Fill: ";
        return start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
    };
    EXPECT_EQ(fetch(publicPort, head(64 * 1024)).status, 404);
    EXPECT_EQ(fetch(publicPort, head(64 * 1024 + 1)).status, 431);
    // A head that never ends is cut off at the limit all the same.
    EXPECT_EQ(fetch(publicPort, "GET / HTTP/1.1\r\nX-Fill: " + std::string(100000, 'f')).status, 431);
}

TEST_F(GatewayTest, RelaysBothWaysUnchangedWithHalfClose)
{
    startGateway();
    OwnedFd control = registerTunnel("relay");
    std::string body;
    for (int i = 0; body.size() < 20000; ++i) body += std::to_string(i) + ",";
    const std::string head = "POST /upload HTTP/1.1\r\nHost: " + publicHost("relay") +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string request = head + body;
    OwnedFd conn = sendPublic(request);
    ::shutdown(conn.fd, SHUT_WR);  // the public client has said all it will say

    const std::string id = announced(control.fd);
    OwnedFd data = openData(id);
    EXPECT_EQ(untilClosed(data.fd), withForwardedHeaders(head) + body);  // ends: the half-close came through

    // The id was used once; a second data connection with it is closed.
    OwnedFd again = openData(id);
    EXPECT_EQ(untilClosed(again.fd), "");

    const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
    sendAll(data.fd, answer);
    data.reset();
    EXPECT_EQ(untilClosed(conn.fd), answer);
}

TEST_F(GatewayTest, RequestsOfOneTunnelDoNotWaitForEachOther)
{
    startGateway();
    OwnedFd control = registerTunnel("busy");
    OwnedFd first = sendPublic(get("/first", publicHost("busy")));
    const std::string firstId = announced(control.fd);
    OwnedFd second = sendPublic(get("/second", publicHost("busy")));
    const std::string secondId = announced(control.fd);
    EXPECT_NE(firstId, secondId);

    // The second is answered while the first still waits for its data
    // connection.
    OwnedFd secondData = openData(secondId);
    EXPECT_EQ(readLineFd(secondData.fd, patience), "GET /second HTTP/1.1\r\n");
    sendAll(secondData.fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
    secondData.reset();
    EXPECT_EQ(parseResponse(untilClosed(second.fd)).body, "second");

    OwnedFd firstData = openData(firstId);
    EXPECT_EQ(readLineFd(firstData.fd, patience), "GET /first HTTP/1.1\r\n");
    sendAll(firstData.fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    firstData.reset();
    EXPECT_EQ(parseResponse(untilClosed(first.fd)).body, "first");
}

// ---------------------------------------------------------------------------
// The read timeouts, shortened for the test (each to a value of its own):
// a peer that does not send what it must in time is closed then, quietly.

enum class PortOf { control, web, publicSide };

struct SlowPeerCase {
    std::string name;
    PortOf port;
    std::string sent;  // {web} and {public} stand for those ports
    std::chrono::milliseconds timeout;
};

const auto firstByteTimeout = std::chrono::milliseconds(250);
const auto headTimeout = std::chrono::milliseconds(400);
const auto firstLineTimeout = std::chrono::milliseconds(700);
const auto pageTimeout = std::chrono::milliseconds(1000);

class SlowPeerTest : public GatewayTest, public ::testing::WithParamInterface<SlowPeerCase> {};

TEST_P(SlowPeerTest, IsClosedWhenItsTimeRunsOut)
{
    const SlowPeerCase& c = GetParam();
    ::setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "first-byte=250ms,head=400ms,first-line=700ms,page=1000ms", 1);
    startGateway({"-domain", "dev.example"});
    ::unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS");
    std::string sent = c.sent;
    for (const auto& [mark, port] : {std::pair<std::string, int>{"{web}", webPort}, {"{public}", publicPort}})
        if (auto at = sent.find(mark); at != std::string::npos) sent.replace(at, mark.size(), std::to_string(port));
    const int port = c.port == PortOf::control ? controlPort : c.port == PortOf::web ? webPort : publicPort;

    const auto started = std::chrono::steady_clock::now();
    OwnedFd conn(connectLoopback(port));
    ASSERT_TRUE(sendAll(conn.fd, sent));
    const Drained drained = readUntilClose(conn.fd, c.timeout + promptly);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(drained.eof) << (drained.timedOut ? "still open" : "reset");
    EXPECT_EQ(drained.bytes, "");
    EXPECT_GE(took, c.timeout - 50ms);
    EXPECT_LT(took, c.timeout + 300ms);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, SlowPeerTest,
    ::testing::Values(
        // A peer that sends nothing at all has the shortest time, on every port.
        SlowPeerCase{"ControlSaysNothing", PortOf::control, "", firstByteTimeout},
        SlowPeerCase{"PublicSaysNothing", PortOf::publicSide, "", firstByteTimeout},
        SlowPeerCase{"PageSaysNothing", PortOf::web, "", firstByteTimeout},
        SlowPeerCase{"ControlHalfALine", PortOf::control, "REGISTER slow", firstLineTimeout},
        SlowPeerCase{"PublicHalfAHead", PortOf::publicSide, "GET / HTTP/1.1\r\nHost: slow.localhost\r\n",
                     headTimeout},
        SlowPeerCase{"PageHalfAHead", PortOf::web, "GET /developer-tunnels/auth HTTP/1.1\r\n", pageTimeout},
        SlowPeerCase{"PageHalfAForm", PortOf::web,
                     "POST /developer-tunnels/auth HTTP/1.1\r\nHost: localhost:{web}\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nsession=",
                     pageTimeout},
        SlowPeerCase{"PageOnThePublicPortHalfAForm", PortOf::publicSide,
                     "POST /developer-tunnels/auth HTTP/1.1\r\nHost: dev.example:{public}\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nsession=",
                     pageTimeout}),
    CaseName());

// ---------------------------------------------------------------------------
// The gateway's own command line.

struct CommandCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string firstErrLine;
};

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

// Help lists the options; an error is the error and one line on where the
// options are listed, so the error stays in sight.
TEST_P(CommandTest, ExitsWithTheParsersStatus)
{
    const CommandCase& c = GetParam();
    RunResult run = runProgram(GATEWAY_BINARY, c.args, patience, "tarvelune-gateway");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    if (c.status == 0) {
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.firstErrLine);
        EXPECT_NE(run.err.find("  -tokens string\n"), std::string::npos);
    } else {
        EXPECT_EQ(run.err, c.firstErrLine + "Run tarvelune-gateway -h for the options.\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, CommandTest,
    ::testing::Values(CommandCase{"Help", {"-h"}, 0, "Usage of tarvelune-gateway:\n"},
                      CommandCase{"BadPort", {"-control", "80x"}, 2,
                                  "invalid value \"80x\" for flag -control: not a port number\n"},
                      CommandCase{"PortTooLarge", {"-public", "65536"}, 2,
                                  "invalid value \"65536\" for flag -public: not a port number\n"},
                      CommandCase{"BadWait", {"-wait", "soon"}, 2,
                                  "invalid value \"soon\" for flag -wait: not a duration from 1ms to 1h\n"},
                      CommandCase{"BadApprovalTimeout", {"-approval-timeout", "2h"}, 2,
                                  "invalid value \"2h\" for flag -approval-timeout: not a duration from 1ms to 1h\n"},
                      CommandCase{"MissingTokensFile", {"-tokens-file", "/nonexistent/tokens"}, 2,
                                  "invalid value \"/nonexistent/tokens\" for flag -tokens-file: "
                                  "No such file or directory\n"},
                      CommandCase{"TokensFileADevice", {"-tokens-file", "/dev/null"}, 2,
                                  "invalid value \"/dev/null\" for flag -tokens-file: not a regular file\n"},
                      CommandCase{"NamedListenAddress", {"-listen", "localhost"}, 2,
                                  "invalid value \"localhost\" for flag -listen: "
                                  "not a numeric IP address: localhost\n"},
                      CommandCase{"Positional", {"8081"}, 2, "unexpected argument: 8081\n"},
                      CommandCase{"UnknownOption", {"-port", "1"}, 2, "flag provided but not defined: -port\n"},
                      CommandCase{"MissingValue", {"-web"}, 2, "flag needs an argument: -web\n"},
                      CommandCase{"BadSyntax", {"--=1"}, 2, "bad flag syntax: --=1\n"},
                      CommandCase{"TlsWithoutDomain", {"-tls-cert", "c.pem", "-tls-key", "k.pem"}, 2,
                                  "-tls-cert needs -domain: the certificate is for DOMAIN and *.DOMAIN\n"}),
    CaseName());

TEST(GatewayCommand, PortInUseIsFatal)
{
    int port = 0;
    OwnedFd taken(listenLoopback(port));
    RunResult run =
        runProgram(GATEWAY_BINARY, {"-control", "0", "-web", std::to_string(port), "-public", "0"}, patience);
    EXPECT_EQ(run.status, 1);
    const std::string p = std::to_string(port);
    EXPECT_EQ(maskLogTimes(run.err).substr(maskLogTimes(run.err).rfind("<time>")),
              logged("Failed to listen: listen tcp 127.0.0.1:" + p + ": address already in use (port " + p +
                     " is the approval page's, where tunnels that come without a token wait for approval: free it, "
                     "or move the page with -web PORT; clients in local mode link to port 3000, so open the page on "
                     "the new port yourself)"));
}

// Port 3000 is where dev servers listen. A gateway without tokens never
// needs the approval page and leaves 3000 alone; with tokens it needs it,
// and a busy 3000 is fatal with the words above. (Fixed ports: this runs
// in the test's private network.)
TEST(GatewayCommand, PortThreeThousandIsTakenOnlyWhenTheApprovalPageIsNeeded)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    int port = 3000;
    OwnedFd devServer(listenLoopback(port));
    ASSERT_EQ(port, 3000);
    Process local = startProgram(GATEWAY_BINARY, {"-control", "0", "-public", "0"});
    ASSERT_TRUE(waitForOutput(local, "Registrations need", patience, true)) << local.err;
    EXPECT_NE(maskLogTimes(local.err)
                  .find(logged("Approval page: not opened, as registrations need no token (-web PORT opens it)")),
              std::string::npos)
        << local.err;
    stopProgram(local);
    RunResult withTokens = runProgram(GATEWAY_BINARY, {"-control", "0", "-public", "0", "-tokens", "tvt_a"}, patience);
    EXPECT_EQ(withTokens.status, 1);
    EXPECT_NE(withTokens.err.find("listen tcp 127.0.0.1:3000: address already in use (port 3000 is the approval "
                                  "page's"),
              std::string::npos)
        << withTokens.err;
}

}  // namespace
