// A gateway of one's own on a public host, and a client built for it, as
// the README's "Run your own gateway" sets them up: the client built with
// TUNNEL_DEFAULT_GATEWAY=gw.example.test:8081, TUNNEL_PUBLIC_DOMAIN=example.test
// and TUNNEL_SAMPLE_TOKEN_PREFIX=egt_; the gateway on ports 80 and 8081
// (and 443 for https) with -domain example.test and its tokens in a file;
// both in a private network whose hosts file makes those names the
// loopback. The client starts as
// its users start it, without -gateway, so it is not in local mode.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "support/client_output.hpp"
#include "support/http.hpp"
#include "support/local_gateway.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const auto patience = scaled(10s);
const std::string token = "egt_course_2024";
const std::string siteAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\nhello, course";

// A connection to `host`, found the way a browser finds it: by name.
OwnedFd connectByName(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return OwnedFd();
    OwnedFd conn;
    for (addrinfo* a = found; a && !conn; a = a->ai_next) {
        conn = OwnedFd(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (conn && ::connect(conn.fd, a->ai_addr, a->ai_addrlen) != 0) conn.reset();
    }
    ::freeaddrinfo(found);
    return conn;
}

// One request to http://HOST/ on port 80, as a browser sends it; the
// gateway closes once it has answered.
Response exchange(const std::string& host, const std::string& request)
{
    OwnedFd conn = connectByName(host, 80);
    const Response response = httpExchangeOn(conn.fd, request, 3s);
    EXPECT_TRUE(response.closed) << "no close within 3 s after: " << response.head;
    return response;
}

// What follows `before` in `text`, up to `end`; empty when not there.
std::string between(const std::string& text, const std::string& before, char end)
{
    const auto start = text.find(before);
    if (start == std::string::npos) return {};
    const auto from = start + before.size();
    const auto stop = text.find(end, from);
    return stop == std::string::npos ? std::string() : text.substr(from, stop - from);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SelfHostedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << "127.0.0.1 gw.example.test example.test demo.example.test\n";
        hosts.close();
        ASSERT_TRUE(hosts) << "cannot add the example.test names to the private /etc/hosts";
        char path[] = "/tmp/tunnel-tokens-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        tokensFile = path;
        std::ofstream(tokensFile) << "# the course's tokens\n" << token << "\n";
        site.fd = listenLoopback(sitePort);
        ASSERT_GE(site.fd, 0);
    }

    void TearDown() override
    {
        for (auto& client : clients) stopProgram(client);
        if (gateway.pid > 0) stopProgram(gateway);
        if (!tokensFile.empty()) ::unlink(tokensFile.c_str());
    }

    // As the README's unit file runs it, without https and with the approval
    // page's own port on a free one.
    void startGateway()
    {
        gateway = startProgram(GATEWAY_BINARY, {"-public", "80", "-control", "8081", "-web", "0", "-domain",
                                                "example.test", "-tokens-file", tokensFile});
        ASSERT_TRUE(waitForOutput(gateway, "Registrations need", patience, true)) << gateway.err;
        const std::string log = maskLogTimes(gateway.err);
        EXPECT_TRUE(contains(log, logged("Control port: 127.0.0.1:8081, [::1]:8081"))) << log;
        EXPECT_TRUE(contains(log, logged("Public URLs: http://NAME.example.test (127.0.0.1:80, [::1]:80); on this "
                                         "host itself also http://NAME.localhost") +
                                      logged("Approval page on the public port: "
                                             "http://example.test/developer-tunnels/auth")))
            << log;
        EXPECT_TRUE(contains(log, logged("Registrations need one of 1 token or approval on the approval page "
                                             "within 600s")))
            << log;
    }

    Process& startClient(std::vector<std::string> options)
    {
        options.push_back(std::to_string(sitePort));
        clients.push_back(startProgram(EXAMPLE_CLIENT_BINARY, options));
        return clients.back();
    }

    std::string localAddress() const { return "localhost:" + std::to_string(sitePort); }

    // The site answers the one request bridged to it. Its first connection
    // is the client's start-up probe, which sends nothing.
    void siteAnswers(const std::string& request)
    {
        OwnedFd probe(acceptWithin(site.fd, patience));
        ASSERT_TRUE(probe);
        const Drained probed = readUntilClose(probe.fd, 3s);
        EXPECT_TRUE(probed.eof && probed.bytes.empty()) << "the probe sent data or stayed open";
        OwnedFd bridged(acceptWithin(site.fd, patience));
        ASSERT_TRUE(bridged);
        EXPECT_EQ(readExactly(bridged.fd, request.size(), patience), request);
        sendAll(bridged.fd, siteAnswer);
    }

    OwnedFd site;
    int sitePort = 0;
    std::string tokensFile;
    Process gateway;
    std::deque<Process> clients;
};

TEST_F(SelfHostedTest, WithATokenTheTunnelIsOnlineAtItsPublicName)
{
    startGateway();
    Process& client = startClient({"-subdomain", "demo", "-token", token});
    ASSERT_TRUE(waitForOutput(client, online, patience)) << client.out << client.err;
    const std::string onlineOut = connecting("gw.example.test:8081") + dashboard("demo", "example.test", localAddress());
    EXPECT_EQ(client.out, onlineOut);
    EXPECT_TRUE(contains(client.out, "\033[36mForwarding\033[0m:   \033[33mhttp://demo.example.test\033[0m -> "
                                     "\033[32mhttp://" + localAddress() + "\033[0m\n"));

    const std::string request = "GET /hello?from=outside HTTP/1.1\r\nHost: demo.example.test\r\n"
                                "User-Agent: self-hosted-test\r\nConnection: close\r\n\r\n";
    OwnedFd visitor = connectByName("demo.example.test", 80);
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(sendAll(visitor.fd, request));
    // The gateway adds the forwarded headers and changes nothing else.
    siteAnswers(withForwardedHeaders(request));
    const Drained answer = readUntilClose(visitor.fd, 3s);
    EXPECT_EQ(answer.bytes, siteAnswer);
    EXPECT_TRUE(answer.eof) << "the visitor's connection stayed open";

    const std::string requestRow = row("GET", "/hello?from=outside", green, "200 OK");
    EXPECT_TRUE(waitForOutput(client, requestRow, patience)) << client.out;
    EXPECT_EQ(client.out, onlineOut + requestRow);
    EXPECT_EQ(client.err, "");

    // A name with no tunnel: the gateway's page points at the domain's URLs.
    const Response unknown = exchange("example.test", "GET / HTTP/1.1\r\nHost: other.example.test\r\n\r\n");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_TRUE(contains(unknown.body, "<p>Public URLs look like <code>http://NAME.example.test</code>.</p>"))
        << unknown.body;
}

// The browser's part without the browser (the next test has the browser):
// the printed link answers on port 80, and the operator's sign-in there
// puts the tunnel online.
TEST_F(SelfHostedTest, WithoutATokenThePrintedLinkIsServedOnThePublicPort)
{
    startGateway();
    Process& client = startClient({"-subdomain", "demo"});
    ASSERT_TRUE(waitForOutput(client, "Waiting for authorization from website...\n", patience)) << client.out;
    const std::string session = between(client.out, "?session=", '\033');
    ASSERT_EQ(session.size(), 32u) << client.out;
    const std::string pendingOut = connecting("gw.example.test:8081") + authorization("example.test", session);
    EXPECT_EQ(client.out, pendingOut);

    const Response page =
        exchange("example.test", "GET /developer-tunnels/auth?session=" + session +
                                     " HTTP/1.1\r\nHost: example.test\r\nAccept: text/html\r\n\r\n");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(contains(page.body, "<strong>demo</strong> online at <code>http://demo.example.test</code>"))
        << page.body;

    const std::string form = "session=" + session + "&secret=" + between(page.body, "name=\"secret\" value=\"", '"') +
                             "&token=" + token + "&decision=approve";
    const Response approved = exchange(
        "example.test", "POST /developer-tunnels/auth HTTP/1.1\r\nHost: example.test\r\nOrigin: http://example.test\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(approved.status, 200) << approved.body;
    EXPECT_TRUE(contains(approved.body, "<a href=\"http://demo.example.test\">")) << approved.body;
    ASSERT_TRUE(waitForOutput(client, online, patience)) << client.out << client.err;
    EXPECT_EQ(client.out, pendingOut + dashboard("demo", "example.test", localAddress()));
}

// The browser scenario tests/browser/self_hosted.mjs with `extra` arguments.
void runBrowserScenario(const std::vector<std::string>& extra)
{
    std::vector<std::string> args{BROWSER_RUN, BROWSER_TOOLS, GATEWAY_BINARY, EXAMPLE_CLIENT_BINARY, "self_hosted.mjs"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult run = runProgram("/bin/sh", args, scaled(90s));
    if (run.status == 77) {
        if (underCi()) FAIL() << run.out << " (CI=true)";
        GTEST_SKIP() << run.out;
    }
    EXPECT_EQ(run.status, 0) << run.out << run.err
                             << "\n(the automation library comes from tests/browser/install-tools, which needs npm's "
                                "registry: scripts/test installs it before the tests)";
}

TEST_F(SelfHostedTest, OperatorApprovesInChromiumAndBrowsesTheTunnel) { runBrowserScenario({}); }

#ifdef GATEWAY_TLS
// The same with the gateway's https on port 443 and a certificate from a CA
// made here, which Chromium trusts by the certificate's key alone: the
// token is typed on the https page only.
TEST_F(SelfHostedTest, OperatorApprovesOverHttpsInChromium)
{
    const TestCa ca = makeTestCa();
    ASSERT_EQ(ca.problem, "");
    const IssuedCertificate served = issueCertificate(ca, "served", {"example.test", "*.example.test"}, "2001");
    ASSERT_EQ(served.problem, "");
    runBrowserScenario({served.certificate, served.key});
}
#endif

// Needs no network: what the built-in values change in the usage text
// and the option listing.
TEST(SelfHostedClient, UsageShowsTheDeploymentsGatewayAndTokenPrefix)
{
    const RunResult usage = runProgram(EXAMPLE_CLIENT_BINARY, {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_TRUE(contains(usage.out, "  tarvelune-tunnel -token egt_xxxxx 3000       (Exposed via token)\n"))
        << usage.out;
    const RunResult help = runProgram(EXAMPLE_CLIENT_BINARY, {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.err, "  -gateway string\n    \tTunnel gateway TCP address (default "
                                   "\"gw.example.test:8081\")\n"))
        << help.err;
}

}  // namespace
