// The texts shown for errors, from real failures on loopback connections
// where they can be provoked, and the diagnostic log's line format.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <ostream>
#include <string>

#include "shared/error_text.hpp"
#include "shared/output.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"

namespace {

using testing_support::PrintTo;

using namespace std::chrono_literals;
using tunnel::Endpoint;
using tunnel::ioErrorText;

// Compares the strings built for errors and log lines with exact expected strings. The table tests
// feed ioErrorText fixed endpoints and error codes; RealFailureTest instead runs readOnce on an
// io_context against a peer that closes, resets or stays, and passes the code it gets through the
// same function. The log tests share a fixture that changes the process-wide TZ variable before
// each test and puts it back afterwards, so they depend on nothing else in the process changing
// the zone meanwhile.
Endpoint endpoint(const char* address, unsigned short port) { return {asio::ip::make_address(address), port}; }

// ---------------------------------------------------------------------------
// Texts built from given endpoints and errors.

struct IoTextCase {
    const char* name;
    const char* op;
    Endpoint local;
    Endpoint remote;
    std::error_code ec;
    std::string text;
};

class IoTextTest : public testing::TestWithParam<IoTextCase> {};

TEST_P(IoTextTest, Text)
{
    const IoTextCase& c = GetParam();
    EXPECT_EQ(ioErrorText(c.op, c.local, c.remote, c.ec), c.text);
}

const Endpoint local4 = endpoint("127.0.0.1", 50123);
const Endpoint remote4 = endpoint("127.0.0.1", 8081);
const Endpoint local6 = endpoint("::1", 50124);
const Endpoint remote6 = endpoint("::1", 3000);

// A failure the system reports names the operation twice, as in "read tcp L->R: read: connection
// reset by peer". A connection closed on our own side names it only in front, and
// operation_aborted and bad_descriptor share that one text. End of stream drops operation and
// addresses altogether.
INSTANTIATE_TEST_SUITE_P(
    Texts, IoTextTest,
    testing::Values(
        IoTextCase{"EndOfStream", "read", local4, remote4, asio::error::eof, "EOF"},
        IoTextCase{"ResetOnRead", "read", local4, remote4, asio::error::connection_reset,
                   "read tcp 127.0.0.1:50123->127.0.0.1:8081: read: connection reset by peer"},
        IoTextCase{"ResetOnIpv6", "read", local6, remote6, asio::error::connection_reset,
                   "read tcp [::1]:50124->[::1]:3000: read: connection reset by peer"},
        IoTextCase{"BrokenPipeOnWrite", "write", local4, remote4, asio::error::broken_pipe,
                   "write tcp 127.0.0.1:50123->127.0.0.1:8081: write: broken pipe"},
        IoTextCase{"ClosedUnderAPendingRead", "read", local4, remote4, asio::error::operation_aborted,
                   "read tcp 127.0.0.1:50123->127.0.0.1:8081: use of closed network connection"},
        IoTextCase{"ClosedBeforeTheCall", "write", local6, remote6, asio::error::bad_descriptor,
                   "write tcp [::1]:50124->[::1]:3000: use of closed network connection"}),
    testing_support::CaseName());

// A failed dial has no local end yet, so these texts name only the target; a failed lookup has no
// address either and names the host without a port.
TEST(DialTexts, NameTheAddressAndTheCause)
{
    EXPECT_EQ(tunnel::connectErrorText(endpoint("::1", 80), asio::error::connection_refused),
              "dial tcp [::1]:80: connect: connection refused");
    EXPECT_EQ(tunnel::connectErrorText(endpoint("127.0.0.1", 9), asio::error::network_unreachable),
              "dial tcp 127.0.0.1:9: connect: network is unreachable");
    EXPECT_EQ(tunnel::dialTimeoutText(endpoint("127.0.0.1", 9)), "dial tcp 127.0.0.1:9: i/o timeout");
    EXPECT_EQ(tunnel::lookupErrorText("nosuch.invalid", asio::error::host_not_found),
              "dial tcp: lookup nosuch.invalid: no such host");
    EXPECT_EQ(tunnel::lookupTimeoutText("slow.example"), "dial tcp: lookup slow.example: i/o timeout");
}

// ---------------------------------------------------------------------------
// The same texts from real failures: the peer ends, resets, or the
// connection is closed under a pending read.

enum class PeerDoes { close, reset, nothingButWeClose };

struct RealCase {
    const char* name;
    PeerDoes peerDoes;
    std::string cause;  // after "read tcp L->R: "; empty for "EOF" alone
};

class RealFailureTest : public testing::TestWithParam<RealCase> {};

// The error comes back as a value beside the byte count, so a failed read does not throw. The
// socket is held by reference and must outlive the coroutine. No peer in these tests sends data,
// so the read can end only by failing.
tunnel::Task<std::error_code> readOnce(tunnel::Socket& socket)
{
    char byte;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), tunnel::useTuple);
    (void)n;
    co_return ec;
}

TEST_P(RealFailureTest, Text)
{
    asio::io_context io;
    testing_support::SocketPair pair = testing_support::loopbackPair();
    ASSERT_TRUE(pair.far) << "no loopback connection";
    // From here the test owns the peer's descriptor and chooses when it closes.
    int peer = pair.near.release();
    tunnel::Socket socket(io);
    std::error_code ec;
    socket.assign(asio::ip::tcp::v4(), pair.far.release(), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Taken while the connection is up: once it is closed or reset, the socket can no longer be
    // asked for its addresses.
    const Endpoint local = socket.local_endpoint(ec), remote = socket.remote_endpoint(ec);

    if (GetParam().peerDoes == PeerDoes::reset) {
        // Lingering switched on with a time of zero makes close send a reset instead of a normal
        // end of stream. It has to be set before the close.
        linger abort{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (GetParam().peerDoes != PeerDoes::nothingButWeClose) {
        ::close(peer);
        // Marks the descriptor as closed, so the cleanup below does not close a number that may be
        // in use again.
        peer = -1;
    }

    // Stays empty if the read never ends, which an error code alone could not tell from success.
    std::optional<std::error_code> failed;
    asio::co_spawn(io, readOnce(socket), [&](std::exception_ptr, std::error_code e) { failed = e; });
    if (GetParam().peerDoes == PeerDoes::nothingButWeClose) {
        // Queued behind the start of the coroutine, so the read is already pending when the socket
        // closes under it.
        asio::post(io, [&] {
            std::error_code ignored;
            socket.close(ignored);
        });
    }
    // Returns as soon as no work is left; the ten seconds only bound a read that hangs.
    io.run_for(10s);
    // Still open only when our side did the closing. Ending it earlier could have given the read
    // an EOF instead.
    if (peer >= 0) ::close(peer);
    ASSERT_TRUE(failed.has_value()) << "the read did not end";
    const std::string expected = GetParam().cause.empty()
                                     ? "EOF"
                                     : "read tcp " + tunnel::endpointText(local) + "->" +
                                           tunnel::endpointText(remote) + ": " + GetParam().cause;
    EXPECT_EQ(ioErrorText("read", local, remote, *failed), expected);
}

INSTANTIATE_TEST_SUITE_P(Real, RealFailureTest,
                         testing::Values(RealCase{"PeerCloses", PeerDoes::close, ""},
                                         RealCase{"PeerResets", PeerDoes::reset, "read: connection reset by peer"},
                                         RealCase{"ClosedUnderAPendingRead", PeerDoes::nothingButWeClose,
                                                  "use of closed network connection"}),
                         testing_support::CaseName());

TEST(EndpointText, BracketsOnlyForIpv6)
{
    EXPECT_EQ(tunnel::endpointText(endpoint("127.0.0.1", 3000)), "127.0.0.1:3000");
    EXPECT_EQ(tunnel::endpointText(endpoint("::1", 3000)), "[::1]:3000");
    EXPECT_EQ(tunnel::endpointText(endpoint("2001:db8::5", 0)), "[2001:db8::5]:0");
}

// ---------------------------------------------------------------------------
// The diagnostic log line.

class LogTextTest : public testing::Test {
protected:
    // The prefix is local time: pin the zone so the expected texts hold.
    void SetUp() override
    {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        const char* tz = std::getenv("TZ");
        if (tz) savedZone = tz;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    void TearDown() override
    {
        if (savedZone)
            ::setenv("TZ", savedZone->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Empty when TZ was not set at all, which TearDown restores by unsetting it; a TZ set to an
    // empty string is kept as such.
    std::optional<std::string> savedZone;
};

TEST_F(LogTextTest, PrefixIsDateAndTimeWithPaddedFields)
{
    EXPECT_EQ(tunnel::logPrefix(0), "1970/01/01 00:00:00 ");
    // Month, day, hour, minute and second are all single digits here, so a missing zero in any of
    // them shows.
    EXPECT_EQ(tunnel::logPrefix(981173106), "2001/02/03 04:05:06 ");
    EXPECT_EQ(tunnel::logPrefix(1700000000), "2023/11/14 22:13:20 ");
    EXPECT_EQ(tunnel::logPrefix(1735689599), "2024/12/31 23:59:59 ");
}

// POSIX zone strings count hours west of UTC as positive, so "-2" moves 04:05:06 to 06:05:06.
// TearDown undoes this change too, since SetUp saved the zone first.
TEST_F(LogTextTest, FollowsTheLocalZone)
{
    ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
    ::tzset();
    EXPECT_EQ(tunnel::logPrefix(981173106), "2001/02/03 06:05:06 ");
}

// The current time has no fixed text to compare with, so only the shape is checked, including the
// trailing space.
TEST_F(LogTextTest, NowMatchesTheFormat)
{
    EXPECT_TRUE(std::regex_match(tunnel::logPrefix(std::time(nullptr)),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

struct LogCase {
    const char* name;
    std::string message;
    std::string written;  // after the prefix
};

// Inherits the pinned zone, without which the fixed 04:05:06 prefix would not hold.
class LogLineTest : public LogTextTest, public testing::WithParamInterface<LogCase> {};

TEST_P(LogLineTest, AddsOneLineFeedOnlyWhenMissing)
{
    EXPECT_EQ(tunnel::logText(981173106, GetParam().message), "2001/02/03 04:05:06 " + GetParam().written);
}

// Only the very last character decides: "a\r" and text ending in a colour code gain a line feed,
// "a\n\n" keeps both of its own, and an empty message becomes a bare line feed after the prefix.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineTest,
    testing::Values(LogCase{"WithoutLineFeed", "Failed to connect", "Failed to connect\n"},
                    LogCase{"WithLineFeed", "Failed to connect\n", "Failed to connect\n"},
                    LogCase{"Empty", "", "\n"},
                    LogCase{"TwoLineFeedsKept", "a\n\n", "a\n\n"},
                    LogCase{"CarriageReturnAtEnd", "a\r", "a\r\n"},
                    LogCase{"InnerLineFeedKept", "a\nb", "a\nb\n"},
                    LogCase{"ColoursKept", "\033[31mError\033[0m", "\033[31mError\033[0m\n"}),
    testing_support::CaseName());

}  // namespace
