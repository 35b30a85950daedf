// The whole road a public request takes, with a real HTTP client: curl
// talks to the local development gateway, which hands the request to the
// real tunnel client, which bridges it to a local web server run by the
// test. What each end sends must arrive unchanged at the other end, and
// the client must print exactly one row per request.
#include <gtest/gtest.h>

#include <cctype>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "support/client_output.hpp"
#include "support/local_gateway.hpp"
#include "support/local_site.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);
const std::string curlPath = "/usr/bin/curl";

// Every byte value, over and over: binary data that no layer may touch.
std::string binaryData(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return out;
}

// What the server's thread saw, for the test's thread to check.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> items;

    void add(std::string item)
    {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return items;
    }
};

// Without std::regex: the local server's thread calls this while the test's
// main thread compiles regexes of its own, and libstdc++'s regex shares a
// locale cache between threads without a lock, which ThreadSanitizer
// reports.
size_t contentLength(const std::string& head)
{
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = "\r\ncontent-length: ";
    const auto at = lower.find(name);
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + name.size()));
}

// ---------------------------------------------------------------------------
// Gateway and client, on loopback; the local server is each test's own,
// declared after what its handler refers to, so it stops first.

class EndToEndTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        stopProgram(curl);
        stopProgram(client);
        stopProgram(gateway);
    }

    void start(const LocalSite& server, const std::string& subdomain = "e2e-app")
    {
        ASSERT_EQ(::access(curlPath.c_str(), X_OK), 0) << curlPath << " is missing (scripts/setup --tests installs it)";
        LocalGateway started = startLocalGateway();
        gateway = std::move(started.process);
        controlPort = started.controlPort, publicPort = started.publicPort;
        ASSERT_GT(controlPort, 0) << gateway.err;
        ASSERT_GT(publicPort, 0) << gateway.err;

        client = startProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:" + std::to_string(controlPort), "-subdomain",
                                              subdomain, std::to_string(server.port())});
        ASSERT_TRUE(waitForOutput(client, online, patience)) << client.out << client.err;
        dashboardSize = client.out.size();

        // The client shows the fixed local-mode address; the gateway here
        // serves public requests on a port of its own choosing.
        std::smatch match;
        ASSERT_TRUE(std::regex_search(client.out, match, std::regex("http://([a-z0-9-]+)\\.localhost:8080\033")))
            << client.out;
        host = std::string(match[1]) + ".localhost:" + std::to_string(publicPort);
        ASSERT_EQ(host, subdomain + ".localhost:" + std::to_string(publicPort));
    }

    std::string url(const std::string& path) const { return "http://" + host + path; }

    std::vector<std::string> curlArgs(const std::string& path, std::vector<std::string> extra) const
    {
        std::vector<std::string> args{"-sS",
                                      "--max-time", "20",
                                      "--noproxy", "*",
                                      "--resolve", host + ":127.0.0.1",
                                      "-A", "e2e-test",
                                      "-D", "-"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(path));
        return args;
    }

    // What the client printed after its dashboard, once `rows` are all out.
    std::string rowsPrinted(const std::string& rows)
    {
        EXPECT_TRUE(waitForOutput(client, rows, patience)) << client.out;
        return client.out.substr(dashboardSize);
    }

    // The gateway going away ends the client normally; anything a bridge
    // logged on the way would show up here too.
    void expectCleanDisconnect()
    {
        stopProgram(gateway);
        waitForExit(client, patience);
        EXPECT_EQ(client.status, 0);
        EXPECT_EQ(maskLogTimes(client.err), "<time> \033[31mDisconnected from gateway: EOF\033[0m\n");
    }

    Process gateway;
    Process client;
    Process curl;  // when a test runs it in the background
    int controlPort = 0;
    int publicPort = 0;
    size_t dashboardSize = 0;
    std::string host;  // NAME.localhost:PORT
};

// ---------------------------------------------------------------------------
// One request, one response: what curl sends reaches the local server
// byte for byte, and what the server answers reaches curl byte for byte.

struct ExchangeCase {
    std::string name;
    std::string method;
    std::string path;
    std::string requestBody;  // sent from a file, so any bytes go
    std::string status;
    std::string responseBody;
};

class ExchangeTest : public EndToEndTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, CurlAndLocalServerSeeEachOthersBytes)
{
    const ExchangeCase& c = GetParam();
    const std::string response = "HTTP/1.1 " + c.status + "\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: " + std::to_string(c.responseBody.size()) +
                                 "\r\nConnection: close\r\n\r\n" + c.responseBody;
    Seen requests;
    LocalSite server([&](int conn, std::string received) {
        const size_t headEnd = received.find("\r\n\r\n") + 4;
        const size_t total = headEnd + contentLength(received.substr(0, headEnd));
        if (received.size() < total) received += readExactly(conn, total - received.size());
        requests.add(received);
        sendAll(conn, response);
    });
    ASSERT_NO_FATAL_FAILURE(start(server));

    // curl sends a GET without a body and a POST with one.
    std::vector<std::string> extra;
    char bodyFile[] = "/tmp/e2e-body-XXXXXX";
    OwnedFd file(::mkstemp(bodyFile));
    ASSERT_GE(file.fd, 0);
    const bool written = ::write(file.fd, c.requestBody.data(), c.requestBody.size()) ==
                         static_cast<ssize_t>(c.requestBody.size());
    if (!c.requestBody.empty()) {
        // No "Expect: 100-continue": the body follows the head at once.
        extra = {"-H", "Content-Type: application/octet-stream", "-H", "Expect:",
                 "--data-binary", std::string("@") + bodyFile};
    }
    const RunResult fetched = runProgram(curlPath, curlArgs(c.path, extra), scaled(30s));
    ::unlink(bodyFile);
    ASSERT_TRUE(written);

    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.err, "");
    EXPECT_TRUE(fetched.out == response) << "curl got " << fetched.out.size() << " bytes, the server sent "
                                         << response.size();

    const auto seen = requests.all();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& request = seen.front();
    EXPECT_EQ(request.substr(0, request.find("\r\n") + 2), c.method + " " + c.path + " HTTP/1.1\r\n");
    EXPECT_NE(request.find("\r\nHost: " + host + "\r\n"), std::string::npos) << request.substr(0, 300);
    const size_t headEnd = request.find("\r\n\r\n") + 4;
    EXPECT_TRUE(request.substr(headEnd) == c.requestBody)
        << "the server got " << request.size() - headEnd << " body bytes, curl sent " << c.requestBody.size();

    EXPECT_EQ(rowsPrinted(row(c.method, c.path, green, c.status)), row(c.method, c.path, green, c.status));
    expectCleanDisconnect();
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ExchangeTest,
    ::testing::Values(
        ExchangeCase{"Get", "GET", "/hello?name=tunnel", "", "200 OK", "<h1>Hello from the local server</h1>\n"},
        ExchangeCase{"PostForm", "POST", "/form", "name=tunnel&value=a%20b", "201 Created", "stored\n"},
        // Larger than the client's line buffer and its relay chunks.
        ExchangeCase{"PostLargeBinary", "POST", "/upload", binaryData(300 * 1024 + 17), "200 OK", "received\n"},
        ExchangeCase{"GetLargeBinary", "GET", "/download", "", "200 OK", binaryData(2 * 1024 * 1024 + 5)}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// A streamed response: every chunk reaches curl while the local server
// still holds the rest back, and curl gets the whole body in the end.

TEST_F(EndToEndTest, StreamedResponseArrivesChunkByChunk)
{
    const std::vector<std::string> chunks{"first part\n", "second, longer part of the stream\n", "3\n",
                                          std::string(5000, 'x') + "\n", "last part\n"};
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto encoded = [](const std::string& chunk) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", chunk.size());
        return std::string(size) + "\r\n" + chunk + "\r\n";
    };
    // The server sends the next chunk only once curl has shown the last one.
    std::counting_semaphore<16> next(0);
    LocalSite server([&](int conn, std::string) {
        sendAll(conn, head + encoded(chunks[0]));
        for (size_t i = 1; i < chunks.size(); ++i) {
            if (!next.try_acquire_for(patience)) return;
            sendAll(conn, encoded(chunks[i]));
        }
        if (next.try_acquire_for(patience)) sendAll(conn, "0\r\n\r\n");
    });
    ASSERT_NO_FATAL_FAILURE(start(server));

    // -N: curl writes out each piece of the body as it comes.
    curl = startProgram(curlPath, curlArgs("/stream", {"-N"}));
    std::string expected = head;
    for (const auto& chunk : chunks) {
        expected += chunk;
        ASSERT_TRUE(waitForOutput(curl, expected, patience)) << curl.out << curl.err;
        next.release();
    }
    waitForExit(curl, patience);
    EXPECT_EQ(curl.status, 0) << curl.err;
    EXPECT_EQ(curl.err, "");
    EXPECT_EQ(curl.out, expected);

    EXPECT_EQ(rowsPrinted(row("GET", "/stream", green, "200 OK")), row("GET", "/stream", green, "200 OK"));
    expectCleanDisconnect();
}

// ---------------------------------------------------------------------------
// An upgraded connection: after 101 the tunnel carries raw bytes both ways,
// as often as the two ends like, started from either end.

TEST_F(EndToEndTest, UpgradedConnectionCarriesRawBytesBothWays)
{
    const std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    const std::string greeting = "\x81\x05hello";  // the server speaks first
    // What the test sends, and what the server answers to each.
    const std::vector<std::pair<std::string, std::string>> rounds{
        {std::string("\x81\x84\x01\x02\x03\x04ping", 10), std::string("\x81\x04pong", 6)},
        {std::string("\x00\xff\r\n\r\n", 6), std::string("\xff\x00", 2)},
        {binaryData(100 * 1024), binaryData(70 * 1024 + 3)},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},  // no longer HTTP: no row for these
    };
    Seen messages;
    LocalSite server([&](int conn, const std::string&) {
        sendAll(conn, upgraded + greeting);
        for (const auto& [fromTest, answer] : rounds) {
            messages.add(readExactly(conn, fromTest.size()));
            sendAll(conn, answer);
        }
        // Closing ends the upgraded connection for everyone.
    });
    ASSERT_NO_FATAL_FAILURE(start(server));

    OwnedFd conn(connectLoopback(publicPort));
    ASSERT_GE(conn.fd, 0);
    const std::string request = "GET /chat HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_TRUE(sendAll(conn.fd, request));
    EXPECT_EQ(readExactly(conn.fd, upgraded.size() + greeting.size()), upgraded + greeting);

    for (const auto& [fromTest, expected] : rounds) {
        ASSERT_TRUE(sendAll(conn.fd, fromTest));
        const std::string reply = readExactly(conn.fd, expected.size());
        ASSERT_EQ(reply.size(), expected.size()) << "after " << messages.all().size() << " rounds";
        EXPECT_TRUE(reply == expected) << "a reply of " << expected.size() << " bytes changed on the way";
    }
    const Drained rest = readUntilClose(conn.fd, 3s);
    EXPECT_TRUE(rest.eof) << (rest.timedOut ? "still open" : "reset");
    EXPECT_EQ(rest.bytes, "");

    const auto seen = messages.all();
    ASSERT_EQ(seen.size(), rounds.size());
    for (size_t i = 0; i < rounds.size(); ++i)
        EXPECT_TRUE(seen[i] == rounds[i].first) << "message " << i << " changed on the way";
    // The gateway adds the forwarded headers and changes nothing else.
    EXPECT_EQ(server.requests(), std::vector<std::string>{withForwardedHeaders(request)});

    const std::string expectedRow = row("GET", "/chat", white, "101 Switching Protocols");
    EXPECT_EQ(rowsPrinted(expectedRow), expectedRow);
    expectCleanDisconnect();
}

}  // namespace
