// The client's control connection, run as a user would run it: the real
// executable against gateways scripted here on loopback, with a local
// server that only has to accept (the start-up probe needs one).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/client_output.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/register_lines.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing_support::PrintTo;

const auto patience = scaled(10s);

std::string endpointText(const sockaddr_storage& address)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// "client->gateway" as the client names its control connection.
std::string connectionText(int acceptedFd)
{
    sockaddr_storage client{}, gateway{};
    socklen_t clientLen = sizeof client, gatewayLen = sizeof gateway;
    ::getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&client), &clientLen);
    ::getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&gateway), &gatewayLen);
    return endpointText(client) + "->" + endpointText(gateway);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Expected output pieces. "{local}" stands for the local address, which
// depends on the port the local server got.
const std::string fallingBack =
    "\033[33mGateway tunnel.tarvelune.dev:8081 unreachable. Falling back to local gateway localhost:8081...\033[0m\n";

std::string dashboard(const std::string& subdomain, const std::string& baseDomain)
{
    return testing_support::dashboard(subdomain, baseDomain, "{local}");
}

// A local server (accepting is left to the kernel, so every connection
// the client made can be counted afterwards) and a gateway listener.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        local.fd = listenLoopback(localPort);
        ASSERT_GE(local.fd, 0);
        localAddress = "localhost:" + std::to_string(localPort);
    }

    void TearDown() override
    {
        if (client.pid > 0) stopProgram(client);
    }

    // Gateway listener on the IPv4 (or IPv6) loopback address.
    bool listenGateway(bool v6 = false, int port = 0)
    {
        gatewayPort = port;
        gateway = OwnedFd(listenLoopback(gatewayPort, v6));
        return gateway.fd >= 0;
    }

    std::string gatewayAt(const std::string& host) const { return host + ":" + std::to_string(gatewayPort); }

    void start(std::vector<std::string> options)
    {
        options.push_back(std::to_string(localPort));
        client = startProgram(TUNNEL_BINARY, options);
        ASSERT_GT(client.pid, 0);
    }

    // The client's next connection to the gateway and the first line on it.
    OwnedFd acceptGateway(std::string& firstLine)
    {
        OwnedFd conn(acceptWithin(gateway.fd, patience));
        if (conn.fd >= 0) firstLine = readLineFd(conn.fd, patience);
        return conn;
    }

    // Connections the client opened to the local server so far.
    int localConnections()
    {
        int count = 0;
        for (OwnedFd conn(acceptWithin(local.fd, 0ms)); conn.fd >= 0; conn = OwnedFd(acceptWithin(local.fd, 0ms)))
            ++count;
        return count;
    }

    bool gatewayConnectionPending() { return OwnedFd(acceptWithin(gateway.fd, 0ms)).fd >= 0; }

    std::string expanded(std::string text) const
    {
        replaceAll(text, "{local}", localAddress);
        return text;
    }

    OwnedFd local;
    int localPort = 0;
    std::string localAddress;
    OwnedFd gateway;
    int gatewayPort = 0;
    Process client;
};

// ---------------------------------------------------------------------------
// Registration and the online state against a gateway on 127.0.0.1.

enum class Ending { close, reset };

struct Exchange {
    const char* name;
    std::string replies;   // sent right after the REGISTER line
    std::string waitFor;   // standard output to wait for before the ending
    Ending ending;
    std::string out;       // after the connecting line
    std::string err;       // "{conn}" stands for the control connection's addresses
    int status;
};

const std::string denied = "DENIED invalid token\n";

const std::vector<Exchange> exchanges = {
    // Before the first reply.
    {"CloseBeforeReply", "", "", Ending::close, "", logged("Failed to read registration response: EOF"), 1},
    {"ReplyWithoutLineFeed", "SUCCESS half", "", Ending::close, "",
     logged("Failed to read registration response: EOF"), 1},
    {"ResetBeforeReply", "", "", Ending::reset, "",
     logged("Failed to read registration response: read tcp {conn}: read: connection reset by peer"), 1},
    // Refusals: the whole trimmed line is the reason.
    {"Refusal", "DENIED token %s at 100%\n", "", Ending::close, "", refused("DENIED token %s at 100%"), 1},
    {"RefusalTrimmed", " \tDENIED  quota \r\n", "", Ending::close, "", refused("DENIED  quota"), 1},
    {"EmptyReply", "\r\n", "", Ending::close, "", refused(""), 1},
    {"KeywordAlone", "SUCCESS\n", "", Ending::close, "", refused("SUCCESS"), 1},
    {"KeywordAloneWithSpaces", "SUCCESS   \r\n", "", Ending::close, "", refused("SUCCESS"), 1},
    {"PendingKeywordAlone", "PENDING_AUTH\n", "", Ending::close, "", refused("PENDING_AUTH"), 1},
    {"LowerCaseKeyword", "success quiet-lake\n", "", Ending::close, "", refused("success quiet-lake"), 1},
    {"ReasonEscaped", "NO \033[2J\a\x7f\xc2\x9b\x9b caf\xc3\xa9\n", "", Ending::close, "",
     refused("NO \\x1b[2J\\x07\\x7f\\u009b\\x9b caf\xc3\xa9"), 1},
    // Browser authorization.
    {"SecondPendingIsRefusal", "PENDING_AUTH s1\nPENDING_AUTH s2\n", "", Ending::close,
     authorization("localhost:3000", "s1"), refused("PENDING_AUTH s2"), 1},
    {"RefusedAfterPending", "PENDING_AUTH s1\n" + denied, "", Ending::close, authorization("localhost:3000", "s1"),
     refused("DENIED invalid token"), 1},
    {"CloseAfterPending", "PENDING_AUTH s1\n", "", Ending::close, authorization("localhost:3000", "s1"),
     logged("Failed to read response after authorization: EOF"), 1},
    {"ResetAfterPending", "PENDING_AUTH s1\r\n", "Waiting for authorization", Ending::reset,
     authorization("localhost:3000", "s1"),
     logged("Failed to read response after authorization: read tcp {conn}: read: connection reset by peer"), 1},
    {"SessionEscaped", "PENDING_AUTH a\033]0;t\a\xc2\x85z\n", "", Ending::close,
     authorization("localhost:3000", "a\\x1b]0;t\\x07\\u0085z"),
     logged("Failed to read response after authorization: EOF"), 1},
    // Online until the gateway goes away.
    {"SuccessThenClose", "SUCCESS quiet-lake\n", "", Ending::close, dashboard("quiet-lake", "localhost:8080"),
     disconnectedEof, 0},
    {"SuccessWithCarriageReturn", "SUCCESS quiet-lake\r\n", "", Ending::close,
     dashboard("quiet-lake", "localhost:8080"), disconnectedEof, 0},
    {"SubdomainKeepsInnerSpaces", "SUCCESS  two words\n", "", Ending::close, dashboard(" two words", "localhost:8080"),
     disconnectedEof, 0},
    {"SubdomainEscaped", "SUCCESS a\033[31mb\n", "", Ending::close, dashboard("a\\x1b[31mb", "localhost:8080"),
     disconnectedEof, 0},
    {"PendingThenSuccess", "PENDING_AUTH 9f3c-77\nSUCCESS quiet-lake\n", "", Ending::close,
     authorization("localhost:3000", "9f3c-77") + dashboard("quiet-lake", "localhost:8080"), disconnectedEof, 0},
    {"ResetWhileOnline", "SUCCESS quiet-lake\n", online, Ending::reset, dashboard("quiet-lake", "localhost:8080"),
     logged("\033[31mDisconnected from gateway: read tcp {conn}: read: connection reset by peer\033[0m"), 0},
    // Nothing but OPEN does anything once online.
    {"OtherLinesIgnored",
     "SUCCESS quiet-lake\nopen c1\nOPEN\nOPEN   \nOPENc2\nDATA c3\nSUCCESS again\nPENDING_AUTH s\nPING\n\n", "",
     Ending::close, dashboard("quiet-lake", "localhost:8080"), disconnectedEof, 0},
    {"LastOpenWithoutLineFeed", "SUCCESS quiet-lake\nOPEN c1", "", Ending::close,
     dashboard("quiet-lake", "localhost:8080"), disconnectedEof, 0},
};

class Conversation : public ControlTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(Conversation, OutputAndStatus)
{
    const Exchange& x = GetParam();
    ASSERT_TRUE(listenGateway());
    const std::string address = gatewayAt("127.0.0.1");
    start({"-gateway", address});

    std::string registerLine;
    OwnedFd control = acceptGateway(registerLine);
    ASSERT_GE(control.fd, 0);
    EXPECT_EQ(registerLine, "REGISTER random\n");
    const std::string conn = connectionText(control.fd);
    ASSERT_TRUE(sendAll(control.fd, x.replies));
    if (!x.waitFor.empty()) {
        ASSERT_TRUE(waitForOutput(client, x.waitFor, patience)) << client.out;
    }
    if (x.ending == Ending::reset) resetConnection(control);
    else control.reset();
    waitForExit(client);

    EXPECT_EQ(client.status, x.status);
    EXPECT_EQ(client.out, connecting(address) + expanded(x.out));
    std::string err = x.err;
    replaceAll(err, "{conn}", conn);
    EXPECT_EQ(maskLogTimes(client.err), err);
    EXPECT_EQ(localConnections(), 1) << "only the probe";
    EXPECT_FALSE(gatewayConnectionPending()) << "no data connection";
}

INSTANTIATE_TEST_SUITE_P(Table, Conversation, ::testing::ValuesIn(exchanges),
                         CaseName());

// ---------------------------------------------------------------------------
// The REGISTER line, byte for byte.

class RegisterLine : public ControlTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterLine, IsSentAsBuilt)
{
    const RegisterCase& c = GetParam();
    ASSERT_TRUE(listenGateway());
    const std::string address = gatewayAt("127.0.0.1");
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), {"-gateway", address});
    args.push_back(std::to_string(localPort));
    args.insert(args.end(), c.afterPort.begin(), c.afterPort.end());
    client = startProgram(TUNNEL_BINARY, args);
    ASSERT_GT(client.pid, 0);

    std::string registerLine;
    OwnedFd control = acceptGateway(registerLine);
    ASSERT_GE(control.fd, 0);
    EXPECT_EQ(registerLine, c.line);
    // Nothing more is sent before a reply, and the connection stays open.
    const Drained more = readUntilClose(control.fd, 200ms);
    EXPECT_EQ(more.bytes, "");
    EXPECT_TRUE(more.timedOut) << "the client closed its control connection";
    control.reset();
    waitForExit(client);
    EXPECT_EQ(client.status, 1);
    EXPECT_EQ(client.out, connecting(address));
    EXPECT_EQ(maskLogTimes(client.err), logged("Failed to read registration response: EOF"));
}

INSTANTIATE_TEST_SUITE_P(Table, RegisterLine, ::testing::ValuesIn(registerCases()),
                         CaseName());

// ---------------------------------------------------------------------------
// Which hosts the authorization page and the public URL use.

struct ModeCase {
    const char* name;
    std::string host;  // the gateway's host as given on the command line
    bool v6;
    std::string authorizationHost;
    std::string baseDomain;
};

const std::vector<ModeCase> modeCases = {
    {"LoopbackAddress", "127.0.0.1", false, "localhost:3000", "localhost:8080"},
    {"LocalhostName", "localhost", false, "localhost:3000", "localhost:8080"},
    {"IPv6LoopbackIsNotLocal", "[::1]", true, "tarvelune.dev", "tarvelune.dev"},
};

class LocalMode : public ControlTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(LocalMode, DecidesHosts)
{
    const ModeCase& c = GetParam();
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    ASSERT_TRUE(listenGateway(c.v6));
    const std::string address = gatewayAt(c.host);
    start({"-gateway", address});

    std::string registerLine;
    OwnedFd control = acceptGateway(registerLine);
    ASSERT_GE(control.fd, 0);
    EXPECT_EQ(registerLine, "REGISTER random\n");
    ASSERT_TRUE(sendAll(control.fd, "PENDING_AUTH 9f3c\nSUCCESS quiet-lake\n"));
    control.reset();
    waitForExit(client);

    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(client.out, connecting(address) + authorization(c.authorizationHost, "9f3c") +
                              expanded(dashboard("quiet-lake", c.baseDomain)));
    EXPECT_EQ(maskLogTimes(client.err), disconnectedEof);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalMode, ::testing::ValuesIn(modeCases),
                         CaseName());

// ---------------------------------------------------------------------------
// Announcements: each OPEN starts a bridge at once, and the control loop
// goes on reading while bridges run; the gateway leaving ends the client
// even with bridges still open.

TEST_F(ControlTest, EachOpenStartsOneBridge)
{
    ASSERT_TRUE(listenGateway());
    const std::string address = gatewayAt("127.0.0.1");
    start({"-gateway", address});

    std::string line;
    OwnedFd control = acceptGateway(line);
    ASSERT_GE(control.fd, 0);
    // Lines that are not OPEN start nothing: the first data connection is
    // the one for c1, and the count of local connections below has no room
    // for another bridge.
    ASSERT_TRUE(sendAll(control.fd, "SUCCESS quiet-lake\nopen x1\nOPEN\nOPEN   \nOPENx2\nDATA x3\nSUCCESS x4\n"
                                    "PENDING_AUTH x5\nPING\n\n \tOPEN c1 \r\n"));
    OwnedFd first = acceptGateway(line);
    ASSERT_GE(first.fd, 0);
    EXPECT_EQ(line, "DATA c1\n");

    ASSERT_TRUE(sendAll(control.fd, "OPEN  c 2\n"));
    OwnedFd second = acceptGateway(line);
    ASSERT_GE(second.fd, 0);
    EXPECT_EQ(line, "DATA  c 2\n");

    ASSERT_TRUE(sendAll(control.fd, "OPEN c3"));
    control.reset();
    waitForExit(client);

    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(client.out, connecting(address) + expanded(dashboard("quiet-lake", "localhost:8080")));
    EXPECT_EQ(maskLogTimes(client.err), disconnectedEof);
    EXPECT_EQ(localConnections(), 3) << "the probe and one per bridge";
    EXPECT_FALSE(gatewayConnectionPending());
}

// ---------------------------------------------------------------------------
// A gateway given on the command line that cannot be reached: no fallback.

struct UnreachableCase {
    const char* name;
    std::string address;  // "{free}" stands for a port nothing listens on
    std::string error;
};

const std::vector<UnreachableCase> unreachableCases = {
    {"Refused", "127.0.0.1:{free}", "dial tcp 127.0.0.1:{free}: connect: connection refused"},
    {"UnknownHost", "nosuch.invalid:8081", "dial tcp: lookup nosuch.invalid: no such host"},
    {"DefaultHostOtherPort", "tunnel.tarvelune.dev:8082", "dial tcp: lookup tunnel.tarvelune.dev: no such host"},
    {"DefaultAddressOtherCase", "TUNNEL.tarvelune.dev:8081", "dial tcp: lookup TUNNEL.tarvelune.dev: no such host"},
};

class Unreachable : public ControlTest, public ::testing::WithParamInterface<UnreachableCase> {};

// In the private network, where names come from its hosts file alone.
TEST_P(Unreachable, IsFatalWithoutFallback)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    const UnreachableCase& c = GetParam();
    const std::string port = std::to_string(freePort());
    std::string address = c.address, error = c.error;
    replaceAll(address, "{free}", port);
    replaceAll(error, "{free}", port);

    const RunResult r = runProgram(TUNNEL_BINARY, {"-gateway", address, std::to_string(localPort)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, connecting(address));
    EXPECT_EQ(maskLogTimes(r.err), logged("Failed to connect to gateway: " + error));
}

INSTANTIATE_TEST_SUITE_P(Table, Unreachable, ::testing::ValuesIn(unreachableCases),
                         CaseName());

// ---------------------------------------------------------------------------
// The 3-second limit on reaching the gateway: a gateway whose accept queue
// is full never answers, and the client gives up after the limit instead
// of waiting for the system's own connect timeout (minutes).

TEST_F(ControlTest, GatewayThatNeverAnswersIsFatalAfterThreeSeconds)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    StalledListener silent;
    ASSERT_TRUE(stallLoopback(silent));
    const std::string address = "127.0.0.1:" + std::to_string(silent.port);

    const auto started = std::chrono::steady_clock::now();
    const RunResult r = runProgram(TUNNEL_BINARY, {"-gateway", address, std::to_string(localPort)}, scaled(30s));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, connecting(address));
    EXPECT_EQ(maskLogTimes(r.err), logged("Failed to connect to gateway: dial tcp " + address + ": i/o timeout"));
    // It waited for its limit of 3 s and gave up then; the rest is the
    // program's start and exit.
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4500ms);
}

// ---------------------------------------------------------------------------
// The default gateway does not resolve in the private network, so the
// client falls back to localhost:8081, which is free there whatever holds
// the port on the machine. Both ways localhost resolves are tried: to
// 127.0.0.1 only, and to ::1 first (as on macOS).

struct FallbackCase {
    const char* name;
    Hosts hosts;
    bool v6;  // the local gateway listens on ::1 rather than 127.0.0.1
    std::vector<std::string> options;
    std::string replies;
    std::string out;  // after the connecting and fallback lines
};

const std::vector<FallbackCase> fallbackCases = {
    {"DefaultAddress", Hosts::ipv4Only, false, {}, "SUCCESS quiet-lake\nOPEN c1\n",
     dashboard("quiet-lake", "localhost:8080")},
    {"DefaultAddressGiven", Hosts::ipv4Only, false,
     {"-gateway", "tunnel.tarvelune.dev:8081"},
     "PENDING_AUTH 9f3c\nSUCCESS quiet-lake\nOPEN c1\n",
     authorization("localhost:3000", "9f3c") + dashboard("quiet-lake", "localhost:8080")},
    {"Ipv6FirstGatewayOnIpv6", Hosts::ipv6First, true, {}, "SUCCESS quiet-lake\nOPEN c1\n",
     dashboard("quiet-lake", "localhost:8080")},
    {"Ipv6FirstGatewayOnIpv4", Hosts::ipv6First, false, {}, "SUCCESS quiet-lake\nOPEN c1\n",
     dashboard("quiet-lake", "localhost:8080")},
};

class ControlFallback : public ControlTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ControlFallback, RegistersWithTheLocalGateway)
{
    const FallbackCase& c = GetParam();
    REQUIRE_PRIVATE_NETWORK(c.hosts);
    ASSERT_TRUE(listenGateway(c.v6, 8081));
    start(c.options);

    std::string line;
    OwnedFd control = acceptGateway(line);
    ASSERT_GE(control.fd, 0);
    EXPECT_EQ(line, "REGISTER random\n");
    ASSERT_TRUE(sendAll(control.fd, c.replies));
    // Data connections go to the gateway the client fell back to.
    OwnedFd data = acceptGateway(line);
    ASSERT_GE(data.fd, 0);
    EXPECT_EQ(line, "DATA c1\n");
    control.reset();
    waitForExit(client);

    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(client.out, connecting("tunnel.tarvelune.dev:8081") + fallingBack + expanded(c.out));
    EXPECT_EQ(maskLogTimes(client.err), disconnectedEof);
    EXPECT_EQ(localConnections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlFallback, ::testing::ValuesIn(fallbackCases), CaseName());

// Nothing listens on port 8081: the fallback is tried once, and its error
// is the first address family's.
struct FallbackFailsCase {
    const char* name;
    Hosts hosts;
    std::string tried;
};

class ControlFallbackFails : public ControlTest, public ::testing::WithParamInterface<FallbackFailsCase> {};

TEST_P(ControlFallbackFails, OnlyOnce)
{
    REQUIRE_PRIVATE_NETWORK(GetParam().hosts);
    const RunResult r = runProgram(TUNNEL_BINARY, {std::to_string(localPort)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, connecting("tunnel.tarvelune.dev:8081") + fallingBack);
    EXPECT_EQ(maskLogTimes(r.err),
              logged("Failed to connect to gateway: dial tcp " + GetParam().tried + ": connect: connection refused"));
    EXPECT_EQ(localConnections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlFallbackFails,
                         ::testing::Values(FallbackFailsCase{"Ipv4Only", Hosts::ipv4Only, "127.0.0.1:8081"},
                                           FallbackFailsCase{"Ipv6First", Hosts::ipv6First, "[::1]:8081"}),
                         CaseName());

}  // namespace
