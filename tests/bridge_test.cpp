// The connection bridge through real sockets: the real client against a
// scripted gateway and a scripted local server, both in this process. The
// test plays the public side on each data connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/client_output.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto waitLimit = scaled(10s);
// A bridge whose other side ended closes at once: ten seconds of silence
// must not pass for a close.
constexpr auto promptly = std::chrono::milliseconds(3s);
const auto bulkLimit = scaled(90s);
// The most of a first line that the client holds before relaying it on.
constexpr std::size_t firstLineLimit = 64 * 1024;

bool waitFor(int fd, short events, Clock::time_point deadline)
{
    pollfd pfd{fd, events, 0};
    return ::poll(&pfd, 1, millisecondsLeft(deadline)) > 0;
}

// Sends everything unless the peer stops taking bytes until `deadline`.
bool sendBy(int fd, std::string_view data, Clock::time_point deadline)
{
    while (!data.empty()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool sendNow(int fd, std::string_view data) { return sendBy(fd, data, Clock::now() + waitLimit); }

// Large streams are a cycle of pseudo-random bytes whose length is prime,
// so a lost, repeated or reordered piece shifts everything after it out of
// step with the cycle.
constexpr std::size_t cycleLength = 65521;

std::string makeCycle(bool lettersOnly)
{
    std::string cycle(cycleLength, '\0');
    std::uint64_t state = lettersOnly ? 0x9e3779b97f4a7c15u : 0x2545f4914f6cdd1du;
    for (auto& byte : cycle) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const auto value = static_cast<unsigned>(state >> 56);
        byte = static_cast<char>(lettersOnly ? 'a' + value % 26 : value);
    }
    return cycle;
}

// Every byte value, line feeds included.
const std::string& binaryCycle()
{
    static const std::string cycle = makeCycle(false);
    return cycle;
}

// Printable and without a line feed: an endless first line.
const std::string& letterCycle()
{
    static const std::string cycle = makeCycle(true);
    return cycle;
}

bool sendCycle(int fd, const std::string& cycle, std::uint64_t total, Clock::time_point deadline)
{
    std::uint64_t sent = 0;
    while (sent < total) {
        const std::size_t at = static_cast<std::size_t>(sent % cycle.size());
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(cycle.size() - at, total - sent));
        if (!sendBy(fd, std::string_view(cycle).substr(at, piece), deadline)) return false;
        sent += piece;
    }
    return true;
}

// How a stream that should be `head` followed by `total` bytes of `cycle`
// arrived.
struct StreamCheck {
    std::uint64_t intactBytes = 0;  // bytes after the head that matched
    bool headIntact = false;
    bool eof = false;
    bool extraBytes = false;
};

StreamCheck receiveCycle(int fd, const std::string& head, const std::string& cycle, std::uint64_t total,
                         Clock::time_point deadline)
{
    StreamCheck check;
    check.headIntact = readExactly(fd, head.size(), std::chrono::milliseconds(millisecondsLeft(deadline))) == head;
    if (!check.headIntact) return check;
    std::vector<char> buf(1 << 16);
    while (waitFor(fd, POLLIN, deadline)) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) check.eof = true;
        if (n <= 0) break;
        std::string_view got(buf.data(), static_cast<std::size_t>(n));
        while (!got.empty()) {
            if (check.intactBytes == total) {
                check.extraBytes = true;
                return check;
            }
            const std::size_t at = static_cast<std::size_t>(check.intactBytes % cycle.size());
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::uint64_t>({got.size(), cycle.size() - at, total - check.intactBytes}));
            if (got.substr(0, piece) != std::string_view(cycle).substr(at, piece)) return check;
            check.intactBytes += piece;
            got.remove_prefix(piece);
        }
    }
    return check;
}

// Kilobytes in a field of /proc/<pid>/status; none where there is no /proc.
std::optional<long> processStatusKb(int pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return std::nullopt;
}


// The real client, online with a scripted gateway, in front of a scripted
// local server.
struct Tunnel {
    int gatewayPort = 0;
    int localPort = 0;
    OwnedFd gateway;  // listener for the control and data connections
    OwnedFd local;    // listener of the local server
    OwnedFd control;
    Process client;
    bool finished = false;

    // True once the dashboard is shown; the probe connection has been taken
    // off the local listener by then.
    // With `openFilesSoftLimit`, the client starts with that soft limit.
    bool start(unsigned long openFilesSoftLimit = 0)
    {
        gateway = OwnedFd(listenLoopback(gatewayPort));
        local = OwnedFd(listenLoopback(localPort));
        if (!gateway || !local) return false;
        client = startProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:" + std::to_string(gatewayPort),
                                              std::to_string(localPort)}, "", openFilesSoftLimit);
        OwnedFd probe(acceptWithin(local.fd, waitLimit));
        control = OwnedFd(acceptWithin(gateway.fd, waitLimit));
        if (!probe || !control) return false;
        if (readLineFd(control.fd) != "REGISTER random\n") return false;
        return sendNow(control.fd, "SUCCESS demo\n") && waitForOutput(client, tableHeader, waitLimit);
    }

    // Announces a public connection and takes the data connection that the
    // client opens for it; checks its identifying line.
    OwnedFd open(const std::string& id)
    {
        if (!sendNow(control.fd, "OPEN " + id + "\n")) return OwnedFd();
        OwnedFd data(acceptWithin(gateway.fd, waitLimit));
        if (!data) return data;
        const std::string first = readLineFd(data.fd);
        EXPECT_EQ(first, "DATA " + id + "\n");
        return first == "DATA " + id + "\n" ? std::move(data) : OwnedFd();
    }

    OwnedFd acceptLocal() { return OwnedFd(acceptWithin(local.fd, waitLimit)); }

    // Disconnects the client from the gateway; it exits with status 0 and
    // all its output is collected.
    void finish()
    {
        if (finished) return;
        finished = true;
        control.reset();
        waitForExit(client, waitLimit);
        EXPECT_TRUE(client.exited);
        EXPECT_EQ(client.status, 0);
    }

    // Standard output after the table header: the request rows.
    std::string rows() const
    {
        const auto at = client.out.find(tableHeader);
        return at == std::string::npos ? "<no table header>" : client.out.substr(at + tableHeader.size());
    }

    // The log, times masked, without the closing disconnection line.
    std::string log() const
    {
        std::string text = maskLogTimes(client.err);
        if (!text.ends_with(disconnectedEof)) return text + "<no disconnection line>";
        return text.substr(0, text.size() - disconnectedEof.size());
    }

    ~Tunnel()
    {
        if (!client.exited && client.pid > 0) stopProgram(client);
    }
};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tunnel.start()) << tunnel.client.out << tunnel.client.err; }
    Tunnel tunnel;
};

// One public connection with its local connection.
struct Pair {
    OwnedFd data;
    OwnedFd local;
};

// Announces `id`, sends `request` as the public side in one piece and takes
// the local connection.
Pair connectPair(Tunnel& tunnel, const std::string& id, const std::string& request)
{
    Pair pair;
    pair.data = tunnel.open(id);
    if (!pair.data || !sendNow(pair.data.fd, request)) return {};
    pair.local = tunnel.acceptLocal();
    return pair;
}

// --- One exchange: request relayed, response relayed, the row shown. ---

struct ExchangeCase {
    std::string name;
    std::string request;
    std::string response;
    std::string row;
};

std::string largeBody()
{
    return binaryCycle().substr(0, 20000);
}

std::vector<ExchangeCase> exchangeCases()
{
    const std::string body = largeBody();
    return {
        {"FullExchange", "GET /index.html HTTP/1.1\r\nHost: demo.localhost:8080\r\nAccept: */*\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
         row("GET", "/index.html", green, "200 OK")},
        {"BodyBeyondReaderBuffer",
         "POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         "HTTP/1.1 201 Created\r\n\r\n", row("POST", "/upload", green, "201 Created")},
        {"BareMethod", "DELETE\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", row("GET", "/", green, "204 No Content")},
        {"TwoSpacesGiveEmptyPath", "GET  /x HTTP/1.1\r\n\r\n", "HTTP/1.1 301 Moved Permanently\r\nLocation: /y\r\n\r\n",
         row("GET", "", yellow, "301 Moved Permanently")},
        {"StatusLineOfProtocolOnly", "PUT /item/7 HTTP/1.1\r\n\r\n", "HTTP/1.1\r\n\r\n",
         row("PUT", "/item/7", white, "---")},
        {"WhiteSpaceAroundFirstLines", " \tPATCH /t HTTP/1.1 \r\n\r\n", "  HTTP/1.1 503 Service Unavailable\t\r\n\r\n",
         row("PATCH", "/t", red, "503 Service Unavailable")},
        {"LongPathPrintedWhole", "GET /" + std::string(60, 'p') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n",
         row("GET", "/" + std::string(60, 'p'), red, "404 Not Found")},
        {"ControlBytesEscaped", "P\aST /a\033[2Jb\xc2\x9b HTTP/1.1\r\n\r\n",
         "HTTP/1.1 418 Tea\033]0;owned\a pot\r\n\r\n",
         row("P\\x07ST", "/a\\x1b[2Jb\\u009b", red, "418 Tea\\x1b]0;owned\\x07 pot")},
        {"ResponseWithoutLineFeedAfterStatus", "GET /s HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\n",
         row("GET", "/s", green, "200 OK")},
    };
}

class ExchangeTest : public BridgeTest, public ::testing::WithParamInterface<ExchangeCase> {};

// The public side keeps its connection open; the local server closes after
// its response, which ends the bridge.
TEST_P(ExchangeTest, RelaysBothWaysAndPrintsOneRow)
{
    const ExchangeCase& c = GetParam();
    Pair pair = connectPair(tunnel, "c1", c.request);
    ASSERT_TRUE(pair.data && pair.local);
    EXPECT_EQ(readExactly(pair.local.fd, c.request.size()), c.request);
    ASSERT_TRUE(sendNow(pair.local.fd, c.response));
    pair.local.reset();

    const Drained answer = readUntilClose(pair.data.fd, promptly);
    EXPECT_EQ(answer.bytes, c.response);
    EXPECT_TRUE(answer.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), c.row);
    EXPECT_EQ(tunnel.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Bridge, ExchangeTest, ::testing::ValuesIn(exchangeCases()),
                         testing_support::CaseName());

// --- The public side finishing its request with a half-close. ---

struct HalfCloseCase {
    std::string name;
    bool beforeStatusLine;
};

class HalfCloseTest : public BridgeTest, public ::testing::WithParamInterface<HalfCloseCase> {};

// The end of the request reaches the local server as an end of stream, and
// the whole response still reaches the public side, even the part sent
// after the public side had finished.
TEST_P(HalfCloseTest, WholeResponseArrivesAfterThePublicSideFinished)
{
    const std::string request = "POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b";
    const std::string statusLine = "HTTP/1.1 200 OK\r\n";
    const std::string rest = "Content-Length: 4\r\n\r\ndone";
    Pair pair = connectPair(tunnel, "h1", request);
    ASSERT_TRUE(pair.data && pair.local);

    if (GetParam().beforeStatusLine) {
        ::shutdown(pair.data.fd, SHUT_WR);
        const Drained received = readUntilClose(pair.local.fd, promptly);
        EXPECT_EQ(received.bytes, request);
        EXPECT_TRUE(received.eof);
        ASSERT_TRUE(sendNow(pair.local.fd, statusLine));
        EXPECT_EQ(readExactly(pair.data.fd, statusLine.size()), statusLine);
    } else {
        EXPECT_EQ(readExactly(pair.local.fd, request.size()), request);
        ASSERT_TRUE(sendNow(pair.local.fd, statusLine));
        EXPECT_EQ(readExactly(pair.data.fd, statusLine.size()), statusLine);
        ::shutdown(pair.data.fd, SHUT_WR);
        const Drained received = readUntilClose(pair.local.fd, promptly);
        EXPECT_EQ(received.bytes, "");
        EXPECT_TRUE(received.eof);
    }
    ASSERT_TRUE(sendNow(pair.local.fd, rest));
    pair.local.reset();

    const Drained answer = readUntilClose(pair.data.fd, promptly);
    EXPECT_EQ(answer.bytes, rest);
    EXPECT_TRUE(answer.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), row("POST", "/form", green, "200 OK"));
    EXPECT_EQ(tunnel.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Bridge, HalfCloseTest,
                         ::testing::Values(HalfCloseCase{"BeforeStatusLine", true},
                                           HalfCloseCase{"AfterStatusLine", false}),
                         testing_support::CaseName());

// --- A failing side ends the bridge at once. ---

struct ResetCase {
    std::string name;
    bool publicSideFails;  // otherwise the local server fails
    bool afterStatusLine;
};

class ResetTest : public BridgeTest, public ::testing::WithParamInterface<ResetCase> {};

// The other side sees its connection closed while its own peer is still
// open and quiet.
TEST_P(ResetTest, OtherSideIsClosed)
{
    const ResetCase& c = GetParam();
    const std::string request = "GET /events HTTP/1.1\r\n\r\n";
    const std::string statusLine = "HTTP/1.1 200 OK\r\n";
    Pair pair = connectPair(tunnel, "r1", request);
    ASSERT_TRUE(pair.data && pair.local);
    EXPECT_EQ(readExactly(pair.local.fd, request.size()), request);
    if (c.afterStatusLine) {
        ASSERT_TRUE(sendNow(pair.local.fd, statusLine));
        EXPECT_EQ(readExactly(pair.data.fd, statusLine.size()), statusLine);
    }

    OwnedFd& failing = c.publicSideFails ? pair.data : pair.local;
    OwnedFd& other = c.publicSideFails ? pair.local : pair.data;
    resetConnection(failing);
    const Drained rest = readUntilClose(other.fd, promptly);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(rest.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), c.afterStatusLine ? row("GET", "/events", green, "200 OK") : "");
    EXPECT_EQ(tunnel.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Bridge, ResetTest,
                         ::testing::Values(ResetCase{"PublicSideBeforeStatusLine", true, false},
                                           ResetCase{"PublicSideDuringResponse", true, true},
                                           ResetCase{"LocalServerBeforeStatusLine", false, false},
                                           ResetCase{"LocalServerDuringResponse", false, true}),
                         testing_support::CaseName());

// --- Large and endless streams. ---

struct StreamCase {
    std::string name;
    bool upstream;            // the public side streams; otherwise the local server
    std::string head;         // sent before the stream
    const std::string* cycle;
    std::uint64_t total;      // stream bytes after the head
    std::string other;        // the response (upstream) or the request (downstream)
    std::string row;
};

std::vector<StreamCase> streamCases()
{
    constexpr std::uint64_t hundredMiB = 100ull << 20;
    constexpr std::uint64_t endless = 24ull << 20;
    const std::string upload = "POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(hundredMiB) + "\r\n\r\n";
    const std::string download = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(hundredMiB) + "\r\n\r\n";
    // Rows from what is held of a first line without a line feed.
    const std::string letters = letterCycle() + letterCycle();
    const std::string heldPath = ("/" + letters).substr(0, firstLineLimit - 4);
    const std::string heldStatus = ("200 " + letters).substr(0, firstLineLimit - 9);
    return {
        {"Upload100MiB", true, upload, &binaryCycle(), hundredMiB, "HTTP/1.1 201 Created\r\n\r\n",
         row("POST", "/upload", green, "201 Created")},
        {"Download100MiB", false, download, &binaryCycle(), hundredMiB, "GET /file HTTP/1.1\r\n\r\n",
         row("GET", "/file", green, "200 OK")},
        {"EndlessRequestLine", true, "GET /", &letterCycle(), endless, "HTTP/1.1 414 URI Too Long\r\n\r\n",
         green + "GET    " + resetColor + " " + heldPath + " " + red + "414 URI Too Long" + resetColor + "\n"},
        {"EndlessStatusLine", false, "HTTP/1.1 200 ", &letterCycle(), endless, "GET /big HTTP/1.1\r\n\r\n",
         row("GET", "/big", green, heldStatus)},
    };
}

class StreamTest : public BridgeTest, public ::testing::WithParamInterface<StreamCase> {};

// The streaming side sends its head and stream and then half-closes; the
// receiving side checks every byte, in order, up to the end of stream.
TEST_P(StreamTest, ArrivesIntactInBoundedMemory)
{
    const StreamCase& c = GetParam();
    const std::optional<long> peakBefore = processStatusKb(tunnel.client.pid, "VmHWM");
    Pair pair;
    if (c.upstream) {
        pair.data = tunnel.open("s1");
        pair.local = tunnel.acceptLocal();
    } else {
        pair = connectPair(tunnel, "s1", c.other);
        EXPECT_EQ(readExactly(pair.local.fd, c.other.size()), c.other);
    }
    ASSERT_TRUE(pair.data && pair.local);
    const int from = c.upstream ? pair.data.fd : pair.local.fd;
    const int to = c.upstream ? pair.local.fd : pair.data.fd;

    const auto deadline = Clock::now() + bulkLimit;
    bool sent = false;
    std::thread sender([&] {
        sent = sendBy(from, c.head, deadline) && sendCycle(from, *c.cycle, c.total, deadline);
        ::shutdown(from, SHUT_WR);
    });
    // A row from a held first line is larger than a pipe holds: the client
    // goes on only once its standard output has been read.
    if (!c.upstream) {
        EXPECT_TRUE(waitForOutput(tunnel.client, c.row, bulkLimit));
    }
    const StreamCheck check = receiveCycle(to, c.head, *c.cycle, c.total, deadline);
    if (!check.eof) ::shutdown(from, SHUT_RDWR);  // lets a stuck sender go
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(check.headIntact);
    EXPECT_EQ(check.intactBytes, c.total);
    EXPECT_FALSE(check.extraBytes);
    EXPECT_TRUE(check.eof);

    if (c.upstream) {
        ASSERT_TRUE(sendNow(pair.local.fd, c.other));
        pair.local.reset();
        EXPECT_TRUE(waitForOutput(tunnel.client, c.row, waitLimit));
        const Drained answer = readUntilClose(pair.data.fd, promptly);
        EXPECT_EQ(answer.bytes, c.other);
        EXPECT_TRUE(answer.eof);
    }
    const std::optional<long> peakAfter = processStatusKb(tunnel.client.pid, "VmHWM");
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), c.row);
    EXPECT_EQ(tunnel.log(), "");
    if (peakBefore && peakAfter) {
        EXPECT_LT(*peakAfter - *peakBefore, 8 * 1024) << "peak resident memory grew from " << *peakBefore << " kB";
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, StreamTest, ::testing::ValuesIn(streamCases()),
                         testing_support::CaseName());

// --- Keep-alive: only the first exchange on a connection is a row. ---

// Later requests and responses on the same connection are relayed
// unchanged, and print nothing.
TEST_F(BridgeTest, LaterRequestsOnAKeptAliveConnectionPrintNoRow)
{
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"GET /first HTTP/1.1\r\nHost: demo\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"},
        {"POST /second HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
        {"GET /third HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot"},
    };
    Pair pair = connectPair(tunnel, "k1", exchanges[0].first);
    ASSERT_TRUE(pair.data && pair.local);
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const auto& [request, response] = exchanges[i];
        if (i > 0) {
            ASSERT_TRUE(sendNow(pair.data.fd, request));
        }
        EXPECT_EQ(readExactly(pair.local.fd, request.size()), request) << "request " << i;
        ASSERT_TRUE(sendNow(pair.local.fd, response));
        EXPECT_EQ(readExactly(pair.data.fd, response.size()), response) << "response " << i;
    }
    pair.local.reset();
    const Drained rest = readUntilClose(pair.data.fd, promptly);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(rest.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), row("GET", "/first", green, "200 OK"));
    EXPECT_EQ(tunnel.log(), "");
}

// --- Ends without a row. ---

TEST_F(BridgeTest, LocalServerClosingWithoutAnswerEndsBridgeWithoutRow)
{
    const std::string request = "GET /quiet HTTP/1.1\r\n\r\n";
    Pair pair = connectPair(tunnel, "q1", request);
    ASSERT_TRUE(pair.data && pair.local);
    EXPECT_EQ(readExactly(pair.local.fd, request.size()), request);
    pair.local.reset();

    const Drained answer = readUntilClose(pair.data.fd, promptly);
    EXPECT_EQ(answer.bytes, "");
    EXPECT_TRUE(answer.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), "");
    EXPECT_EQ(tunnel.log(), "");
}

TEST_F(BridgeTest, RequestLineCutOffByEndOfStreamIsNotForwarded)
{
    Pair pair = connectPair(tunnel, "t1", "GET /cut HTTP/1.1");
    ASSERT_TRUE(pair.data && pair.local);
    ::shutdown(pair.data.fd, SHUT_WR);

    const Drained forwarded = readUntilClose(pair.local.fd, promptly);
    EXPECT_EQ(forwarded.bytes, "");
    EXPECT_TRUE(forwarded.eof);
    const Drained answer = readUntilClose(pair.data.fd, promptly);
    EXPECT_EQ(answer.bytes, "");
    EXPECT_TRUE(answer.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), "");
    EXPECT_EQ(tunnel.log(), "");
}

// The request keeps flowing to a local server that has not answered yet.
TEST_F(BridgeTest, RequestFlowsWhileLocalServerHasNotAnswered)
{
    const std::string request = "POST /stream HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    Pair pair = connectPair(tunnel, "w1", request);
    ASSERT_TRUE(pair.data && pair.local);
    EXPECT_EQ(readExactly(pair.local.fd, request.size()), request);
    for (const std::string piece : {"5\r\nfirst\r\n", "6\r\nsecond\r\n", "0\r\n\r\n"}) {
        ASSERT_TRUE(sendNow(pair.data.fd, piece));
        EXPECT_EQ(readExactly(pair.local.fd, piece.size()), piece);
    }
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), "");
    EXPECT_EQ(tunnel.log(), "");
}

// --- One side unreachable. ---

TEST_F(BridgeTest, LocalServerGoneIsLoggedAndGatewayNeverContacted)
{
    const int port = tunnel.localPort;
    tunnel.local.reset();
    ASSERT_TRUE(sendNow(tunnel.control.fd, "OPEN g1\n"));
    EXPECT_TRUE(waitForOutput(tunnel.client, "Failed to connect to local server", waitLimit, true));
    // The bridge has ended by the time it logs; a data connection made on
    // its way would be waiting to be accepted.
    EXPECT_FALSE(waitFor(tunnel.gateway.fd, POLLIN, Clock::now() + 200ms));
    tunnel.finish();
    const std::string address = "localhost:" + std::to_string(port);
    EXPECT_EQ(tunnel.log(), "<time> Failed to connect to local server " + address + ": dial tcp 127.0.0.1:" +
                                std::to_string(port) + ": connect: connection refused\n");
    EXPECT_EQ(tunnel.rows(), "");
}

TEST_F(BridgeTest, GatewayDataPortGoneIsLoggedAndLocalConnectionClosed)
{
    const int port = tunnel.gatewayPort;
    tunnel.gateway.reset();
    ASSERT_TRUE(sendNow(tunnel.control.fd, "OPEN d1\n"));
    OwnedFd local = tunnel.acceptLocal();
    ASSERT_TRUE(local);
    const Drained received = readUntilClose(local.fd, promptly);
    EXPECT_EQ(received.bytes, "");
    EXPECT_TRUE(received.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.log(), "<time> Failed to connect to gateway data socket: dial tcp 127.0.0.1:" +
                                std::to_string(port) + ": connect: connection refused\n");
    EXPECT_EQ(tunnel.rows(), "");
}

// --- Many bridges at once. ---

std::string concurrentRequest(int id) { return "GET /conn-" + std::to_string(id) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

std::string concurrentResponse(int id)
{
    const std::string body = "body of " + std::to_string(id);
    return "HTTP/1.1 200 OK " + std::to_string(id) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
    return out;
}

// All bridges are open together: every public connection is announced and
// sent its request before any local connection is answered. The client
// raises its soft limit on open files at start-up, so it also serves all
// of them when it was started with a limit far below what they take.
struct ManyCase {
    const char* name;
    unsigned long openFilesSoftLimit;  // 0: as the test runs
};

class ManyBridgesTest : public ::testing::TestWithParam<ManyCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tunnel.start(GetParam().openFilesSoftLimit)) << tunnel.client.out << tunnel.client.err;
    }
    Tunnel tunnel;
};

TEST_P(ManyBridgesTest, EachGetsItsOwnResponseAndRow)
{
    constexpr int count = 200;  // two descriptors each in the client
    std::string announcements;
    for (int id = 0; id < count; ++id) announcements += "OPEN " + std::to_string(id) + "\n";
    ASSERT_TRUE(sendNow(tunnel.control.fd, announcements));

    std::map<int, OwnedFd> data;
    for (int i = 0; i < count; ++i) {
        OwnedFd fd(acceptWithin(tunnel.gateway.fd, waitLimit));
        ASSERT_TRUE(fd) << "data connection " << i << "; log: " << tunnel.client.err;
        const std::string first = readLineFd(fd.fd);
        ASSERT_TRUE(first.starts_with("DATA ") && first.ends_with("\n")) << first;
        const int id = std::stoi(first.substr(5));
        ASSERT_TRUE(sendNow(fd.fd, concurrentRequest(id)));
        ASSERT_TRUE(data.emplace(id, std::move(fd)).second) << "id " << id << " twice";
    }
    for (int i = 0; i < count; ++i) {
        OwnedFd local = tunnel.acceptLocal();
        ASSERT_TRUE(local) << "local connection " << i;
        const std::string first = readLineFd(local.fd);
        ASSERT_TRUE(first.starts_with("GET /conn-")) << first;
        const int id = std::stoi(first.substr(10));
        EXPECT_EQ(first + readExactly(local.fd, concurrentRequest(id).size() - first.size()), concurrentRequest(id));
        ASSERT_TRUE(sendNow(local.fd, concurrentResponse(id)));
    }
    std::vector<std::string> expectedRows;
    for (auto& [id, fd] : data) {
        const Drained answer = readUntilClose(fd.fd, promptly);
        EXPECT_EQ(answer.bytes, concurrentResponse(id));
        EXPECT_TRUE(answer.eof) << "id " << id;
        expectedRows.push_back(row("GET", "/conn-" + std::to_string(id), green, "200 OK " + std::to_string(id)));
    }
    tunnel.finish();
    std::vector<std::string> shown = lines(tunnel.rows());
    std::sort(shown.begin(), shown.end());
    std::sort(expectedRows.begin(), expectedRows.end());
    EXPECT_EQ(shown, expectedRows);
    EXPECT_EQ(tunnel.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Bridge, ManyBridgesTest,
                         ::testing::Values(ManyCase{"AsStarted", 0}, ManyCase{"LowOpenFilesSoftLimit", 64}),
                         CaseName());

}  // namespace
