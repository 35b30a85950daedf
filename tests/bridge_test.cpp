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

#include "support/process.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto waitLimit = std::chrono::milliseconds(10s);
constexpr auto bulkLimit = std::chrono::milliseconds(90s);
// The most of a first line that the client holds before relaying it on.
constexpr std::size_t firstLineLimit = 64 * 1024;

// A descriptor that is closed when it goes.
struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset();
        fd = std::exchange(other.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool waitFor(int fd, short events, Clock::time_point deadline)
{
    pollfd pfd{fd, events, 0};
    return ::poll(&pfd, 1, remainingMs(deadline)) > 0;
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

std::string readExactly(int fd, std::size_t count, std::chrono::milliseconds limit = waitLimit)
{
    const auto deadline = Clock::now() + limit;
    std::string got;
    char buf[65536];
    while (got.size() < count && waitFor(fd, POLLIN, deadline)) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// What a peer sent until it closed its side.
struct Drained {
    std::string bytes;
    bool eof = false;  // a clean end of stream, not a reset or the time limit
};

Drained readToEnd(int fd, std::chrono::milliseconds limit = waitLimit)
{
    const auto deadline = Clock::now() + limit;
    Drained drained;
    char buf[65536];
    while (waitFor(fd, POLLIN, deadline)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) drained.eof = true;
        if (n <= 0) break;
        drained.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return drained;
}

// Closes with a reset instead of an orderly end of stream.
void resetConnection(Fd& fd)
{
    linger hard{1, 0};
    ::setsockopt(fd.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.reset();
}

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
    check.headIntact = readExactly(fd, head.size(), std::chrono::milliseconds(remainingMs(deadline))) == head;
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

std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

const std::string green = "\033[32m";
const std::string yellow = "\033[33m";
const std::string red = "\033[31m";
const std::string white = "\033[37m";
const std::string reset = "\033[0m";

// Field values here are ASCII, so bytes and columns agree.
std::string row(const std::string& method, const std::string& path, const std::string& statusColor,
                const std::string& status)
{
    return green + padded(method, 7) + reset + " " + padded(path, 40) + " " + statusColor + status + reset + "\n";
}

const std::string tableHeader = "\033[90m" + padded("Method", 7) + " " + padded("Path", 40) + " Status" + reset + "\n";
const std::string disconnected = "<time> " + red + "Disconnected from gateway: EOF" + reset + "\n";

// The real client, online with a scripted gateway, in front of a scripted
// local server.
struct Tunnel {
    int gatewayPort = 0;
    int localPort = 0;
    Fd gateway;  // listener for the control and data connections
    Fd local;    // listener of the local server
    Fd control;
    Process client;
    bool finished = false;

    // True once the dashboard is shown; the probe connection has been taken
    // off the local listener by then.
    bool start()
    {
        gateway = Fd(listenLoopback(gatewayPort));
        local = Fd(listenLoopback(localPort));
        if (!gateway || !local) return false;
        client = startProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:" + std::to_string(gatewayPort),
                                              std::to_string(localPort)});
        Fd probe(acceptWithin(local.fd, waitLimit));
        control = Fd(acceptWithin(gateway.fd, waitLimit));
        if (!probe || !control) return false;
        if (readLineFd(control.fd) != "REGISTER random\n") return false;
        return sendNow(control.fd, "SUCCESS demo\n") && waitForOutput(client, tableHeader, waitLimit);
    }

    // Announces a public connection and takes the data connection that the
    // client opens for it; checks its identifying line.
    Fd open(const std::string& id)
    {
        if (!sendNow(control.fd, "OPEN " + id + "\n")) return Fd();
        Fd data(acceptWithin(gateway.fd, waitLimit));
        if (!data) return data;
        const std::string first = readLineFd(data.fd);
        EXPECT_EQ(first, "DATA " + id + "\n");
        return first == "DATA " + id + "\n" ? std::move(data) : Fd();
    }

    Fd acceptLocal() { return Fd(acceptWithin(local.fd, waitLimit)); }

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
        if (!text.ends_with(disconnected)) return text + "<no disconnection line>";
        return text.substr(0, text.size() - disconnected.size());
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
    Fd data;
    Fd local;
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

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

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

    const Drained answer = readToEnd(pair.data.fd);
    EXPECT_EQ(answer.bytes, c.response);
    EXPECT_TRUE(answer.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), c.row);
    EXPECT_EQ(tunnel.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Bridge, ExchangeTest, ::testing::ValuesIn(exchangeCases()),
                         [](const auto& info) { return info.param.name; });

// --- The public side finishing its request with a half-close. ---

struct HalfCloseCase {
    std::string name;
    bool beforeStatusLine;
};

void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }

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
        const Drained received = readToEnd(pair.local.fd);
        EXPECT_EQ(received.bytes, request);
        EXPECT_TRUE(received.eof);
        ASSERT_TRUE(sendNow(pair.local.fd, statusLine));
        EXPECT_EQ(readExactly(pair.data.fd, statusLine.size()), statusLine);
    } else {
        EXPECT_EQ(readExactly(pair.local.fd, request.size()), request);
        ASSERT_TRUE(sendNow(pair.local.fd, statusLine));
        EXPECT_EQ(readExactly(pair.data.fd, statusLine.size()), statusLine);
        ::shutdown(pair.data.fd, SHUT_WR);
        const Drained received = readToEnd(pair.local.fd);
        EXPECT_EQ(received.bytes, "");
        EXPECT_TRUE(received.eof);
    }
    ASSERT_TRUE(sendNow(pair.local.fd, rest));
    pair.local.reset();

    const Drained answer = readToEnd(pair.data.fd);
    EXPECT_EQ(answer.bytes, rest);
    EXPECT_TRUE(answer.eof);
    tunnel.finish();
    EXPECT_EQ(tunnel.rows(), row("POST", "/form", green, "200 OK"));
    EXPECT_EQ(tunnel.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Bridge, HalfCloseTest,
                         ::testing::Values(HalfCloseCase{"BeforeStatusLine", true},
                                           HalfCloseCase{"AfterStatusLine", false}),
                         [](const auto& info) { return info.param.name; });

// --- A failing side ends the bridge at once. ---

struct ResetCase {
    std::string name;
    bool publicSideFails;  // otherwise the local server fails
    bool afterStatusLine;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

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

    Fd& failing = c.publicSideFails ? pair.data : pair.local;
    Fd& other = c.publicSideFails ? pair.local : pair.data;
    resetConnection(failing);
    const Drained rest = readToEnd(other.fd);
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
                         [](const auto& info) { return info.param.name; });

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
         green + "GET    " + reset + " " + heldPath + " " + red + "414 URI Too Long" + reset + "\n"},
        {"EndlessStatusLine", false, "HTTP/1.1 200 ", &letterCycle(), endless, "GET /big HTTP/1.1\r\n\r\n",
         row("GET", "/big", green, heldStatus)},
    };
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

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
        const Drained answer = readToEnd(pair.data.fd);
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
                         [](const auto& info) { return info.param.name; });

// --- Ends without a row. ---

TEST_F(BridgeTest, LocalServerClosingWithoutAnswerEndsBridgeWithoutRow)
{
    const std::string request = "GET /quiet HTTP/1.1\r\n\r\n";
    Pair pair = connectPair(tunnel, "q1", request);
    ASSERT_TRUE(pair.data && pair.local);
    EXPECT_EQ(readExactly(pair.local.fd, request.size()), request);
    pair.local.reset();

    const Drained answer = readToEnd(pair.data.fd);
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

    const Drained forwarded = readToEnd(pair.local.fd);
    EXPECT_EQ(forwarded.bytes, "");
    EXPECT_TRUE(forwarded.eof);
    const Drained answer = readToEnd(pair.data.fd);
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
    Fd local = tunnel.acceptLocal();
    ASSERT_TRUE(local);
    const Drained received = readToEnd(local.fd);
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
// sent its request before any local connection is answered.
TEST_F(BridgeTest, ConcurrentConnectionsEachGetTheirOwnResponseAndRow)
{
    constexpr int count = 200;
    std::string announcements;
    for (int id = 0; id < count; ++id) announcements += "OPEN " + std::to_string(id) + "\n";
    ASSERT_TRUE(sendNow(tunnel.control.fd, announcements));

    std::map<int, Fd> data;
    for (int i = 0; i < count; ++i) {
        Fd fd(acceptWithin(tunnel.gateway.fd, waitLimit));
        ASSERT_TRUE(fd) << "data connection " << i;
        const std::string first = readLineFd(fd.fd);
        ASSERT_TRUE(first.starts_with("DATA ") && first.ends_with("\n")) << first;
        const int id = std::stoi(first.substr(5));
        ASSERT_TRUE(sendNow(fd.fd, concurrentRequest(id)));
        ASSERT_TRUE(data.emplace(id, std::move(fd)).second) << "id " << id << " twice";
    }
    for (int i = 0; i < count; ++i) {
        Fd local = tunnel.acceptLocal();
        ASSERT_TRUE(local) << "local connection " << i;
        const std::string first = readLineFd(local.fd);
        ASSERT_TRUE(first.starts_with("GET /conn-")) << first;
        const int id = std::stoi(first.substr(10));
        EXPECT_EQ(first + readExactly(local.fd, concurrentRequest(id).size() - first.size()), concurrentRequest(id));
        ASSERT_TRUE(sendNow(local.fd, concurrentResponse(id)));
    }
    std::vector<std::string> expectedRows;
    for (auto& [id, fd] : data) {
        const Drained answer = readToEnd(fd.fd);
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

}  // namespace
