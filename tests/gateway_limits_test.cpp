// What strangers on the open internet can do to the gateway, tried on the
// real tarvelune-gateway over loopback: take names, open registrations,
// guess tokens, hold unfinished heads and first lines, open connections.
// Each source address is one of 127/8 (all of it is the loopback in the
// private network), so one "stranger" and one "visitor" are two addresses.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/client_output.hpp"
#include "support/local_site.hpp"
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
const std::string greedy = "127.0.0.3";  // one address that takes all it can

// What came before the gateway closed the connection; `closed` false when
// it was still open after `limit`, which tells a close from silence.
struct Ending {
    std::string bytes;
    bool closed = false;
};

Ending readUntilClosed(int fd, std::chrono::milliseconds limit = patience)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Ending out;
    char buf[65536];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, millisecondsLeft(deadline)) <= 0) return out;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            out.closed = true;
            return out;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

int statusOf(const std::string& response) { return response.size() < 12 ? 0 : std::stoi(response.substr(9, 3)); }

std::string get(const std::string& target, const std::string& host)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string sessionOf(const std::string& pendingLine)
{
    std::smatch match;
    if (!std::regex_match(pendingLine, match, std::regex("PENDING_AUTH ([0-9a-f]{32})\n"))) return {};
    return match[1];
}

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only); }

    void TearDown() override
    {
        if (gateway.pid > 0) stopProgram(gateway);
    }

    void startGateway(std::vector<std::string> options)
    {
        LocalGateway started = startLocalGateway(options);
        gateway = std::move(started.process);
        controlPort = started.controlPort, webPort = started.webPort, publicPort = started.publicPort;
        ASSERT_GT(controlPort, 0) << gateway.err;
        startupLog = maskLogTimes(gateway.err);
    }

    // The gateway's log since start-up, times masked, once `last` is in it.
    std::string logSinceStart(const std::string& last)
    {
        EXPECT_TRUE(waitForOutput(gateway, last, patience, true)) << gateway.err;
        return maskLogTimes(gateway.err).substr(startupLog.size());
    }

    // The gateway's first answer line to a REGISTER line sent from `source`;
    // the connection stays open in `held`.
    std::string registerFrom(const std::string& source, const std::string& line)
    {
        held.push_back(connectFrom(source, controlPort));
        sendAll(held.back().fd, line);
        return readLineFd(held.back().fd, patience);
    }

    // A sign-in on the approval page from `source` for `session` with `token`.
    std::string signInFrom(const std::string& source, const std::string& session, const std::string& token)
    {
        const std::string host = "localhost:" + std::to_string(webPort);
        OwnedFd page = connectFrom(source, webPort);
        sendAll(page.fd, get("/developer-tunnels/auth?session=" + session, host));
        std::smatch secret;
        const std::string body = readUntilClosed(page.fd).bytes;
        if (!std::regex_search(body, secret, std::regex("name=\"secret\" value=\"([0-9a-f]+)\""))) return body;
        const std::string form =
            "session=" + session + "&secret=" + std::string(secret[1]) + "&token=" + token + "&decision=approve";
        OwnedFd post = connectFrom(source, webPort);
        sendAll(post.fd, "POST /developer-tunnels/auth HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\n\r\n" + form);
        return readUntilClosed(post.fd).bytes;
    }

    std::string publicHost(const std::string& name) const { return name + ".localhost:" + std::to_string(publicPort); }

    Process gateway;
    int controlPort = 0;
    int webPort = 0;
    int publicPort = 0;
    std::string startupLog;
    std::vector<OwnedFd> held;
};

// ---------------------------------------------------------------------------
// Names belong to approved tunnels.

const std::string displaced =
    "ERROR subdomain \"api\" was taken by an approved tunnel while this registration waited for approval\n";

// However the name goes online, a registration waiting for it ends at once,
// and its page says why.
struct TakeCase {
    const char* name;
    bool byToken;  // else by approval on the page
};

class NameTakenTest : public LimitsTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(NameTakenTest, WaitingRegistrationGivesWayToTheOneThatGoesOnline)
{
    startGateway({"-tokens", "tvt_team"});
    const std::string strangerSession = sessionOf(registerFrom(stranger, "REGISTER api\n"));
    ASSERT_FALSE(strangerSession.empty());
    const int strangerControl = held.back().fd;
    std::string expectedLog = logged("Tunnel api waiting for approval");

    if (GetParam().byToken) {
        EXPECT_EQ(registerFrom(visitor, "REGISTER api token=tvt_team\n"), "SUCCESS api\n");
        expectedLog += logged("Tunnel api online (token accepted)");
    } else {
        const std::string teamSession = sessionOf(registerFrom(visitor, "REGISTER api\n"));
        ASSERT_FALSE(teamSession.empty());
        const int teamControl = held.back().fd;
        EXPECT_EQ(statusOf(signInFrom(visitor, teamSession, "tvt_team")), 200);
        EXPECT_EQ(readLineFd(teamControl, patience), "SUCCESS api\n");
        expectedLog += logged("Tunnel api waiting for approval") + logged("Tunnel api approved, online");
    }
    const Ending ending = readUntilClosed(strangerControl);
    EXPECT_EQ(ending.bytes, displaced);
    EXPECT_TRUE(ending.closed);
    expectedLog += logged("Tunnel api: a registration waiting for approval is refused, the name is online") +
                   logged("Tunnel api disconnected");
    EXPECT_EQ(logSinceStart("Tunnel api disconnected"), expectedLog);

    OwnedFd page = connectFrom(stranger, webPort);
    sendAll(page.fd, get("/developer-tunnels/auth?session=" + strangerSession, "localhost:" + std::to_string(webPort)));
    const std::string answer = readUntilClosed(page.fd).bytes;
    EXPECT_EQ(statusOf(answer), 409);
    EXPECT_NE(answer.find("<p>The request to put <strong>api</strong> online is refused: while it waited for "
                          "approval, a tunnel with an authtoken or an approval went online under that name.</p>\n"),
              std::string::npos)
        << answer;
}

INSTANTIATE_TEST_SUITE_P(Limits, NameTakenTest,
                         ::testing::Values(TakeCase{"ByToken", true}, TakeCase{"ByApproval", false}),
                         CaseName{});

// ---------------------------------------------------------------------------
// Caps on registrations waiting for approval.

struct WaitingCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> waitingFrom;  // registrations that wait, in order
    std::string refusedFrom;               // then this one is refused
    std::string refusal;
    std::string stillServed;  // and this address still waits
};

class WaitingCapTest : public LimitsTest, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(WaitingCapTest, PastTheCapRegistrationsAreRefusedButTokenHoldersAreNot)
{
    const WaitingCase& c = GetParam();
    std::vector<std::string> options{"-tokens", "tvt_team"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    startGateway(options);
    for (const auto& source : c.waitingFrom)
        ASSERT_FALSE(sessionOf(registerFrom(source, "REGISTER random\n")).empty()) << source;
    EXPECT_EQ(registerFrom(c.refusedFrom, "REGISTER random\n"), c.refusal);
    EXPECT_TRUE(readUntilClosed(held.back().fd).closed);
    if (!c.stillServed.empty()) {
        EXPECT_FALSE(sessionOf(registerFrom(c.stillServed, "REGISTER random\n")).empty());
    }
    EXPECT_EQ(registerFrom(c.refusedFrom, "REGISTER mine token=tvt_team\n"), "SUCCESS mine\n");

    // One that stops waiting makes room again.
    held.front().reset();
    logSinceStart("disconnected before approval");
    EXPECT_FALSE(sessionOf(registerFrom(c.refusedFrom, "REGISTER random\n")).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WaitingCapTest,
    ::testing::Values(
        WaitingCase{"PerAddress",
                    {},
                    std::vector<std::string>(10, stranger),
                    stranger,
                    "ERROR too many registrations from this address wait for approval (at most 10); try again "
                    "when one is decided\n",
                    visitor},
        WaitingCase{"Overall",
                    {"-max-waiting", "3"},
                    {stranger, visitor, "127.0.0.3"},
                    "127.0.0.4",
                    "ERROR too many registrations wait for approval on this gateway (at most 3); try again later\n",
                    ""}),
    CaseName{});

// ---------------------------------------------------------------------------
// Failed tokens slow the guesser, not the team.

const std::string tokenRefusal = "ERROR token not accepted by this gateway: ask its operator for one, or leave out "
                                 "-token to wait for approval\n";
const std::string lockoutPattern = "ERROR too many wrong authtokens from this address; try again in (\\d+)s\n";

// The wait an answer names, in seconds; -1 when it names none.
int namedWait(const std::string& answer, const std::string& pattern)
{
    std::smatch match;
    if (!std::regex_search(answer, match, std::regex(pattern))) return -1;
    return std::stoi(match[1]);
}

TEST_F(LimitsTest, WrongTokensOnBothPortsLockOutTheirAddressOnly)
{
    startGateway({"-tokens", "tvt_team"});
    // Five wrong on the page (which ends that session) and five on the
    // control port count together.
    const std::string session = sessionOf(registerFrom(stranger, "REGISTER page\n"));
    for (int guess = 0; guess < 5; ++guess) EXPECT_EQ(statusOf(signInFrom(stranger, session, "tvt_guess")), 403);
    for (int guess = 0; guess < 5; ++guess)
        EXPECT_EQ(registerFrom(stranger, "REGISTER random token=tvt_guess\n"), tokenRefusal) << guess;

    // Now even the right token is not looked at from that address.
    const std::string refusal = registerFrom(stranger, "REGISTER api token=tvt_team\n");
    const int wait = namedWait(refusal, lockoutPattern);
    EXPECT_TRUE(wait >= 890 && wait <= 900) << refusal;
    EXPECT_TRUE(readUntilClosed(held.back().fd).closed);
    const std::string later = sessionOf(registerFrom(stranger, "REGISTER later\n"));
    const std::string page = signInFrom(stranger, later, "tvt_team");
    EXPECT_EQ(statusOf(page), 429) << page;
    EXPECT_GE(namedWait(page, "try again in (\\d+)s\\.</p>"), 890) << page;

    // Another address with the right token goes online at once.
    EXPECT_EQ(registerFrom(visitor, "REGISTER api token=tvt_team\n"), "SUCCESS api\n");
    const std::string log = logSinceStart("Tunnel api online");
    const std::string lockout = "Address 127.0.0.1 locked out for 900s after 10 wrong authtokens";
    EXPECT_EQ(log.find(lockout), log.rfind(lockout)) << log;
    EXPECT_NE(log.find(logged(lockout)), std::string::npos) << log;
    EXPECT_EQ(log.find("tvt_"), std::string::npos) << "a token reached the log";
}

TEST_F(LimitsTest, LockoutEndsAfterItsTime)
{
    startGateway({"-tokens", "tvt_team", "-lockout", "1s"});
    for (int guess = 0; guess < 10; ++guess)
        EXPECT_EQ(registerFrom(stranger, "REGISTER random token=tvt_guess\n"), tokenRefusal) << guess;
    EXPECT_EQ(registerFrom(stranger, "REGISTER api token=tvt_team\n"),
              "ERROR too many wrong authtokens from this address; try again in 1s\n");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(registerFrom(stranger, "REGISTER api token=tvt_team\n"), "SUCCESS api\n");
}

// ---------------------------------------------------------------------------
// Connections that have not shown their purpose.

struct FloodCase {
    const char* name;
    const char* port;  // "public", "control" or "web"
    std::string piece;  // what each flooding connection sends, never ending it
    int heldConnections;  // this many are held; one more is refused
    std::string refusal;  // the refused one's bytes before the close
};

const std::string publicPiece = "GET / HTTP/1.1\r\nHost: x.localhost\r\nX-Fill: ";

class FloodTest : public LimitsTest, public ::testing::WithParamInterface<FloodCase> {
protected:
    int port() const
    {
        const std::string which = GetParam().port;
        return which == "public" ? publicPort : which == "control" ? controlPort : webPort;
    }
};

const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";

TEST_P(FloodTest, OneAddressHoldsItsShareAndTheOthersAreServed)
{
    const FloodCase& c = GetParam();
    startGateway({});
    std::vector<OwnedFd> flood;
    for (int i = 0; i < c.heldConnections; ++i) {
        flood.push_back(connectFrom(stranger, port()));
        ASSERT_TRUE(sendAll(flood.back().fd, c.piece));
    }
    EXPECT_TRUE(stillOpen(flood));
    OwnedFd refused = connectFrom(stranger, port());
    sendAll(refused.fd, c.piece);
    const Ending ending = readUntilClosed(refused.fd);
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.bytes.substr(0, c.refusal.size()), c.refusal);
    if (c.refusal.empty()) {
        EXPECT_EQ(ending.bytes, "");
    }

    // A visitor from another address is served on every port.
    OwnedFd control = connectFrom(visitor, controlPort);
    sendAll(control.fd, "REGISTER site\n");
    EXPECT_EQ(readLineFd(control.fd, patience), "SUCCESS site\n");
    OwnedFd conn = connectFrom(visitor, publicPort);
    sendAll(conn.fd, get("/", publicHost("site")));
    EXPECT_EQ(readLineFd(control.fd, patience).rfind("OPEN ", 0), 0u);
    OwnedFd page = connectFrom(visitor, webPort);
    sendAll(page.fd, get("/", "localhost:" + std::to_string(webPort)));
    EXPECT_EQ(statusOf(readUntilClosed(page.fd).bytes), 404);
    EXPECT_TRUE(stillOpen(flood));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FloodTest,
    ::testing::Values(FloodCase{"PublicCount", "public", publicPiece, 64, busy},
                      FloodCase{"PublicBytes", "public", publicPiece + std::string(60 * 1024, 'f'), 4, busy},
                      FloodCase{"ControlCount", "control", "REGISTER ", 64, ""},
                      FloodCase{"WebCount", "web", "GET / HTTP/1.1\r\n", 64, ""},
                      // Connections that send nothing at all hold their
                      // share from the accept: silence cannot keep others out.
                      FloodCase{"PublicSilent", "public", "", 64, busy},
                      FloodCase{"ControlSilent", "control", "", 64, ""},
                      FloodCase{"WebSilent", "web", "", 64, ""}),
    CaseName{});

TEST_F(LimitsTest, UnfinishedHeadsHaveAnOverallCapToo)
{
    startGateway({"-max-unfinished", "4"});
    const int idle = descriptorCount(gateway.pid);
    std::vector<OwnedFd> flood;
    for (const std::string source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        flood.push_back(connectFrom(source, publicPort));
        sendAll(flood.back().fd, publicPiece);
    }
    EXPECT_TRUE(stillOpen(flood));
    OwnedFd refused = connectFrom("127.0.0.5", publicPort);
    sendAll(refused.fd, publicPiece);
    EXPECT_EQ(readUntilClosed(refused.fd).bytes.substr(0, busy.size()), busy);

    // Once one ends, there is room again: its share goes back before the
    // gateway closes its side, so room has come once the gateway holds the
    // other three alone (the refused one ends with the test's close too).
    refused.reset();
    flood.front().reset();
    ASSERT_EQ(awaitDescriptors(gateway.pid, idle + 3, patience), idle + 3);
    OwnedFd next = connectFrom("127.0.0.5", publicPort);
    sendAll(next.fd, get("/", "x.localhost"));
    EXPECT_EQ(statusOf(readUntilClosed(next.fd).bytes), 404);
}

// A browser's request for the approval page fits in a few KiB; a visitor's
// request for a tunnel may take 64.
TEST_F(LimitsTest, ApprovalPageTakesAHeadOfEightKiB)
{
    startGateway({"-domain", "dev.example"});
    auto head = [](const std::string& host, std::size_t size) {
        const std::string start = "GET /developer-tunnels/auth HTTP/1.1\r\nHost: " + host + "\r\nX-Fill: ";
        return start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
    };
    auto status = [](int port, const std::string& request) {
        OwnedFd conn = connectFrom(visitor, port);
        sendAll(conn.fd, request);
        return statusOf(readUntilClosed(conn.fd).bytes);
    };
    const std::string web = "localhost:" + std::to_string(webPort);
    const std::string domain = "dev.example:" + std::to_string(publicPort);
    EXPECT_EQ(status(webPort, head(web, 8 * 1024)), 400);  // no session: the head was taken
    EXPECT_EQ(status(webPort, head(web, 8 * 1024 + 1)), 431);
    EXPECT_EQ(status(publicPort, head(domain, 8 * 1024)), 400);
    EXPECT_EQ(status(publicPort, head(domain, 8 * 1024 + 1)), 431);
    EXPECT_EQ(status(publicPort, head("x.localhost", 9 * 1024)), 404);
}

// ---------------------------------------------------------------------------
// The overall connection cap.

TEST_F(LimitsTest, ConnectionCapClosesNewConnectionsAndSaysSoOnce)
{
    startGateway({"-max-connections", "3"});
    EXPECT_NE(startupLog.find(logged("At most 3 connections open at once")), std::string::npos) << startupLog;
    OwnedFd control = connectFrom(visitor, controlPort);
    sendAll(control.fd, "REGISTER site\n");
    EXPECT_EQ(readLineFd(control.fd, patience), "SUCCESS site\n");
    std::vector<OwnedFd> open;
    for (int i = 0; i < 2; ++i) open.push_back(connectFrom(stranger, publicPort));
    EXPECT_TRUE(stillOpen(open));
    for (int i = 0; i < 2; ++i) {
        OwnedFd over = connectFrom(visitor, publicPort);
        sendAll(over.fd, get("/", publicHost("site")));
        const Ending ending = readUntilClosed(over.fd);
        EXPECT_TRUE(ending.closed);
        EXPECT_EQ(ending.bytes, "");
    }
    const std::string capLine =
        logged("Connection cap reached: 3 connections open (-max-connections); new connections are closed until "
               "some end");
    EXPECT_EQ(logSinceStart("Connection cap reached"), logged("Tunnel site online (no token needed)") + capLine);

    // Those already open are served, and room comes back as they end.
    sendAll(open[0].fd, get("/", publicHost("site")));
    EXPECT_EQ(readLineFd(control.fd, patience).rfind("OPEN ", 0), 0u);
    const int before = descriptorCount(gateway.pid);
    open.clear();
    // Room is back once the gateway has seen one of them end and closed its
    // side (the silent one's end it sees at once).
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (descriptorCount(gateway.pid) >= before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    OwnedFd again = connectFrom(visitor, publicPort);
    sendAll(again.fd, get("/", publicHost("other")));
    EXPECT_EQ(statusOf(readUntilClosed(again.fd).bytes), 404);
    EXPECT_EQ(maskLogTimes(gateway.err).substr(startupLog.size()).find(capLine),
              maskLogTimes(gateway.err).substr(startupLog.size()).rfind(capLine));
}

// ---------------------------------------------------------------------------
// One address's share of the connection cap, for the whole life of its
// connections.

// Tunnel clients, each with its site, stopped at the end.
struct Tunnels {
    std::vector<Process> clients;
    void start(int controlPort, const std::string& name, int sitePort)
    {
        clients.push_back(startProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:" + std::to_string(controlPort),
                                                       "-subdomain", name, std::to_string(sitePort)}));
    }
    ~Tunnels()
    {
        for (auto& client : clients) stopProgram(client);
    }
};

// Twenty visits from another address: each one's status, 0 when it was
// refused without an answer.
std::vector<int> visitTwenty(int publicPort, const std::string& host)
{
    std::vector<int> statuses;
    for (int i = 0; i < 20; ++i) {
        OwnedFd conn = connectFrom(visitor, publicPort);
        sendAll(conn.fd, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        statuses.push_back(statusOf(readUntilClosed(conn.fd).bytes));
    }
    return statuses;
}

// Waits until the gateway's open descriptors have not changed for a while:
// what was sent to it has been taken in.
void awaitSettled(int pid)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int last = -1;
    for (int same = 0; same < 10 && std::chrono::steady_clock::now() < deadline; ++same) {
        std::this_thread::sleep_for(50ms);
        const int now = descriptorCount(pid);
        if (now != last) same = 0;
        last = now;
    }
}

// One address holds 60 uploads that promise a megabyte each and send a
// byte, to a site that takes none of it: with the bridges' data
// connections beside them they would fill a cap of 120. Its share stops it
// at a quarter, and a visitor from another address is served every time.
TEST_F(LimitsTest, TrickledBodiesFromOneAddressLeaveAnotherServed)
{
    startGateway({"-max-connections", "120", "-stall-timeout", "120s"});
    int unreadPort = 0;
    OwnedFd unread(listenLoopback(unreadPort));  // never accepts: its backlog holds the client's connections
    LocalSite site;
    Tunnels tunnels;
    tunnels.start(controlPort, "uploads", unreadPort);
    tunnels.start(controlPort, "site", site.port());
    for (auto& client : tunnels.clients)
        ASSERT_TRUE(waitForOutput(client, "Forwarding", patience)) << client.out << client.err;
    std::vector<OwnedFd> uploads;
    for (int i = 0; i < 60; ++i) {
        uploads.push_back(connectFrom(greedy, publicPort));
        sendAll(uploads.back().fd, "POST /upload HTTP/1.1\r\nHost: " + publicHost("uploads") +
                                       "\r\nContent-Length: 1000000\r\n\r\nx");
    }
    awaitSettled(gateway.pid);
    EXPECT_EQ(visitTwenty(publicPort, publicHost("site")), std::vector<int>(20, 200));
}

// One address opens silent connections again and again, as fast as it
// can, keeping the newest open: a visitor from another address is served
// every time all along.
TEST_F(LimitsTest, ReconnectStormFromOneAddressLeavesAnotherServed)
{
    startGateway({"-max-connections", "120"});
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < 4; ++t)
        storm.emplace_back([&] {
            std::deque<OwnedFd> held;
            while (!stop.load() && opened.load() < 200000) {
                held.push_back(connectFrom(greedy, publicPort));
                ++opened;
                if (held.size() > 40) held.pop_front();
            }
        });
    std::this_thread::sleep_for(scaled(300ms));  // the storm is under way
    const std::vector<int> statuses = visitTwenty(publicPort, publicHost("nobody"));
    stop = true;
    for (auto& thread : storm) thread.join();
    EXPECT_EQ(statuses, std::vector<int>(20, 404));
    EXPECT_GT(opened.load(), 1000) << "the storm was too slow to tell";
}

}  // namespace
