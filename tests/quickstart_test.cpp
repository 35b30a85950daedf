// The quick start as a web developer meets it: a dev server already on
// port 3000, the gateway started as scripts/quickstart starts it (no
// options: its fixed ports, hence this program's private network) and the
// client for port 3000; and the quick start's sample site, which answers a
// webhook's POST with what came.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/client_output.hpp"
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

// What a peer sent up to its close, which must come within patience.
std::string untilClosed(int fd)
{
    const Drained drained = readUntilClose(fd, patience);
    EXPECT_TRUE(drained.eof) << (drained.timedOut ? "still open" : "reset") << " after: " << drained.bytes;
    return drained.bytes;
}

TEST(QuickStart, ADevServerOnPort3000IsWhatTheVisitorGets)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    LocalSite devServer(3000, [](int conn, const std::string&) { sendAll(conn, LocalSite::answer); });
    ASSERT_EQ(devServer.port(), 3000);
    Process gateway = startProgram(GATEWAY_BINARY, {});
    ASSERT_TRUE(waitForOutput(gateway, "Registrations need", patience, true)) << gateway.err;
    Process client = startProgram(TUNNEL_BINARY, {"-gateway", "localhost:8081", "-subdomain", "dev", "3000"});
    EXPECT_TRUE(waitForOutput(client, online, patience)) << client.out << client.err;

    const std::string request = "GET /app HTTP/1.1\r\nHost: dev.localhost:8080\r\nConnection: close\r\n\r\n";
    OwnedFd visitor(connectLoopback(8080));
    ASSERT_TRUE(sendAll(visitor.fd, request));
    EXPECT_EQ(untilClosed(visitor.fd), LocalSite::answer);
    EXPECT_EQ(devServer.requests(), std::vector<std::string>{withForwardedHeaders(request)});
    stopProgram(client);
    stopProgram(gateway);
}

// ---------------------------------------------------------------------------
// The sample site, scripts/sample-server, on a port it picks.

class SampleSiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = startProgram(SAMPLE_SERVER, {"0"});
        ASSERT_TRUE(waitForOutput(server, "\n", patience)) << server.out << server.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(server.out, match, std::regex("Serving http://127\\.0\\.0\\.1:(\\d+)\n")))
            << server.out;
        port = std::stoi(match[1]);
    }

    void TearDown() override { stopProgram(server); }

    std::string exchange(const std::string& request)
    {
        OwnedFd conn(connectLoopback(port));
        EXPECT_TRUE(sendAll(conn.fd, request));
        return untilClosed(conn.fd);
    }

    Process server;
    int port = 0;
};

struct EchoCase {
    std::string name;
    std::string head;  // {port} stands for the site's
    std::string body;  // as sent
    std::string echoedBody;
};

class SampleSiteEchoTest : public SampleSiteTest, public ::testing::WithParamInterface<EchoCase> {};

// The answer is the request line, the headers and the body as they came,
// as plain text that no browser takes for a page.
TEST_P(SampleSiteEchoTest, AnswersWithWhatCame)
{
    const EchoCase& c = GetParam();
    std::string head = c.head;
    head.replace(head.find("{port}"), 6, std::to_string(port));
    std::string echo = head;
    for (std::size_t at; (at = echo.find("\r\n")) != std::string::npos;) echo.replace(at, 2, "\n");
    echo += c.echoedBody;
    EXPECT_EQ(exchange(head + c.body), "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                           std::to_string(echo.size()) +
                                           "\r\nX-Content-Type-Options: nosniff\r\n\r\n" + echo);
}

INSTANTIATE_TEST_SUITE_P(
    QuickStart, SampleSiteEchoTest,
    ::testing::Values(
        EchoCase{"PostWithLength",
                 "POST /hook?id=7 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
                 "Content-Length: 16\r\n\r\n",
                 "{\"event\":\"push\"}", "{\"event\":\"push\"}"},
        EchoCase{"PostChunked",
                 "POST /hook HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n",
                 "5\r\nhello\r\n7\r\n, hook!\r\n0\r\n\r\n", "hello, hook!"},
        EchoCase{"PostEmpty", "POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n", "", ""},
        EchoCase{"Put", "PUT /item HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 2\r\n\r\n", "ok", "ok"}),
    CaseName());

TEST_F(SampleSiteTest, ServesItsPageOnGet)
{
    const std::string answer = exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("<title>Hello through the tunnel</title>"), std::string::npos) << answer;
}

TEST_F(SampleSiteTest, RefusesABodyOverOneMebibyte)
{
    const std::string answer = exchange("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 413 ", 0), 0u) << answer;
}

}  // namespace
