// The output writer in-process, with the platform's wait replaced where a
// test needs another system's answers or a writer held at a known point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "shared/output_wait.hpp"
#include "shared/output_writer.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using tunnel::Room;
using tunnel::Stream;

const auto patience = scaled(10s);

// A socket pair whose first end takes little before it is full.
struct SmallPair {
    OwnedFd writing, reading;
};

SmallPair smallPair(bool nonBlocking)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return {};
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (nonBlocking) ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    return {OwnedFd(pair[0]), OwnedFd(pair[1])};
}

void fill(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
}

// Reads what is there now, without waiting.
std::string drain(int fd)
{
    std::string text;
    char chunk[65536];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) return text;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

std::atomic<int> pollCalls{0};

// poll() as macOS answers it for a terminal: POLLNVAL at once.
int pollNval(pollfd* fds, nfds_t, int)
{
    ++pollCalls;
    fds[0].revents = POLLNVAL;
    return 1;
}

int pollFails(pollfd*, nfds_t, int)
{
    ++pollCalls;
    errno = EINVAL;
    return -1;
}

// An answer that says nothing about room to write.
int pollPriority(pollfd* fds, nfds_t, int)
{
    ++pollCalls;
    fds[0].revents = POLLPRI;
    return 1;
}

struct CannotWaitCase {
    const char* name;
    tunnel::PollCall poll;
};

class CannotWaitTest : public testing::TestWithParam<CannotWaitCase> {};

INSTANTIATE_TEST_SUITE_P(Answers, CannotWaitTest,
                         testing::Values(CannotWaitCase{"Pollnval", pollNval}, CannotWaitCase{"Failed", pollFails},
                                         CannotWaitCase{"NoRoomSaid", pollPriority}),
                         CaseName{});

// Where poll() cannot wait for the stream, the wait still blocks until
// the stream takes output, asking poll() once, not in a loop.
TEST_P(CannotWaitTest, WaitBlocksUntilTheStreamTakesOutput)
{
    SmallPair pair = smallPair(false);
    ASSERT_GE(pair.writing.fd, 0);
    fill(pair.writing.fd);
    pollCalls = 0;
    auto waited = std::async(std::launch::async, [&] { return tunnel::waitForRoom(pair.writing.fd, GetParam().poll); });
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "returned while the stream was full";
    readExactly(pair.reading.fd, 64 * 1024, 300ms);
    ASSERT_EQ(waited.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(waited.get(), Room::maybe);
    EXPECT_EQ(pollCalls.load(), 1);
}

int pollAnswering(short revents, pollfd* fds)
{
    fds[0].revents = revents;
    return 1;
}

struct AnswerCase {
    const char* name;
    tunnel::PollCall poll;
};

class AnswerTest : public testing::TestWithParam<AnswerCase> {};

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    testing::Values(AnswerCase{"Pollout", [](pollfd* fds, nfds_t, int) { return pollAnswering(POLLOUT, fds); }},
                    AnswerCase{"Pollerr", [](pollfd* fds, nfds_t, int) { return pollAnswering(POLLERR, fds); }},
                    AnswerCase{"Pollhup", [](pollfd* fds, nfds_t, int) { return pollAnswering(POLLHUP, fds); }}),
    CaseName{});

// Room, or a failure the next write reports: either way, write again now.
TEST_P(AnswerTest, AnswerMeansWriteAgain)
{
    SmallPair pair = smallPair(false);
    fill(pair.writing.fd);
    auto waited = std::async(std::launch::async, [&] { return tunnel::waitForRoom(pair.writing.fd, GetParam().poll); });
    ASSERT_EQ(waited.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(waited.get(), Room::maybe);
    readExactly(pair.reading.fd, 64 * 1024, 100ms);
}

std::string noticeOut(std::size_t count) { return "out dropped " + std::to_string(count) + "\n"; }
std::string noticeErr(std::size_t count) { return "err dropped " + std::to_string(count) + "\n"; }
constexpr tunnel::DroppedNotices notices{noticeOut, noticeErr};

// A message of `size` bytes, numbered so that one out of place shows.
std::string message(int number, std::size_t size)
{
    std::string text = "<" + std::to_string(number) + ">";
    text.resize(size - 1, '.');
    return text + "\n";
}

// Both streams through one writer on a stream that a parent left
// non-blocking and that nobody reads: the backlog fills, later messages
// are dropped and counted by stream, nothing is lost to "try again", and
// once the stream is read again each stream's count follows what was
// kept, before anything printed afterwards.
TEST(OutputWriterTest, SharedWriterCountsDropsByStreamAndKeepsOrder)
{
    SmallPair pair = smallPair(true);
    tunnel::OutputWriter* writer = tunnel::startWriter(pair.writing.fd, notices);
    ASSERT_NE(writer, nullptr);

    // 64 KiB, more than the socket takes, stays counted until written; 24
    // messages of 8 KiB fill the rest of the 256 KiB backlog exactly.
    std::string expected = message(0, 64 * 1024);
    ASSERT_EQ(tunnel::handText(*writer, Stream::out, expected), tunnel::Handed::queued);
    for (int i = 1; i <= 24; ++i) {
        const std::string text = message(i, 8 * 1024);
        ASSERT_EQ(tunnel::handText(*writer, i % 2 ? Stream::err : Stream::out, text), tunnel::Handed::queued) << i;
        expected += text;
    }
    const Stream dropped[] = {Stream::out, Stream::err, Stream::out, Stream::out, Stream::err};
    for (Stream stream : dropped)
        EXPECT_EQ(tunnel::handText(*writer, stream, message(99, 8 * 1024)), tunnel::Handed::dropped);
    expected += noticeOut(3) + noticeErr(2);

    std::string shown = readExactly(pair.reading.fd, expected.size(), patience);
    EXPECT_EQ(shown, expected);
    const std::string after = message(25, 100);
    tunnel::handText(*writer, Stream::out, after);
    EXPECT_EQ(readExactly(pair.reading.fd, after.size(), patience), after);
    EXPECT_EQ(drain(pair.reading.fd), "");
}

std::atomic<int> heldPolls{0};
std::atomic<bool> releasePolls{false};

// The system's poll(), once the test lets the writer go on.
int heldPoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    ++heldPolls;
    while (!releasePolls) std::this_thread::sleep_for(1ms);
    return ::poll(fds, count, timeoutMs);
}

// A message is written at once only when nothing waits: with the rest of
// an earlier one still queued, a later one goes behind it even when the
// stream (a terminal, which the writer opens anew non-blocking) has room
// again.
TEST(OutputWriterTest, LaterMessageNeverOvertakesTheBacklog)
{
    int controller = -1, device = -1;
    ASSERT_EQ(::openpty(&controller, &device, nullptr, nullptr, nullptr), 0);
    OwnedFd reading(controller), writing(device);
    termios raw{};
    ::tcgetattr(writing.fd, &raw);
    ::cfmakeraw(&raw);  // bytes unchanged
    ::tcsetattr(writing.fd, TCSANOW, &raw);
    heldPolls = 0;
    releasePolls = false;
    tunnel::OutputWriter* writer = tunnel::startWriter(writing.fd, notices, heldPoll);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(tunnel::knowsWhenBlocked(*writer));

    const std::string first = message(1, 256 * 1024);
    EXPECT_EQ(tunnel::handText(*writer, Stream::out, first), tunnel::Handed::queued);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (heldPolls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GT(heldPolls.load(), 0) << "the writer never waited";
    std::string shown = drain(reading.fd);  // room again, the writer still held
    const std::string second = message(2, 100);
    tunnel::handText(*writer, Stream::err, second);
    releasePolls = true;
    shown += readExactly(reading.fd, first.size() + second.size() - shown.size(), patience);
    EXPECT_TRUE(shown == first + second) << "second message at " << shown.find("<2>") << " of " << shown.size();
}

}  // namespace
