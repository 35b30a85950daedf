#include "shared/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <utility>

#include "shared/output_writer.hpp"

namespace tunnel {

namespace {

struct Streams {
    OutputWriter* out = nullptr;  // null: written directly
    OutputWriter* err = nullptr;
};

Streams& streams()
{
    static Streams both;
    return both;
}

std::string droppedOut(std::size_t count)
{
    return "\033[33m" + std::to_string(count) + " messages not shown while output was blocked\033[0m\n";
}

std::string droppedErr(std::size_t count)
{
    return logText(std::time(nullptr), std::to_string(count) + " log messages not shown while output was blocked");
}

void emit(OutputWriter* writer, Stream stream, int fd, std::string_view text)
{
    if (writer)
        handText(*writer, stream, text);
    else
        writeWhole(fd, text);
}

// Shared by the writer thread and the io thread; the timer is touched on
// the io thread only.
struct TurnWait {
    asio::steady_timer* timer = nullptr;
    bool written = false;
};

// What rows may still wait for standard output; on the io thread only. It
// refills with one patienceShare-th of the time that passes, up to one
// outputPatience, so waits take at most that share of the time.
struct Patience {
    std::chrono::steady_clock::time_point refilled{};
    std::chrono::steady_clock::duration left = outputPatience;
};

Patience& patience()
{
    static Patience budget;
    return budget;
}

// All that is left of the budget, for one row's wait.
std::chrono::steady_clock::duration takePatience()
{
    Patience& budget = patience();
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration full = outputPatience;
    budget.left = std::min(full, budget.left + (now - budget.refilled) / patienceShare);
    budget.refilled = now;
    return std::exchange(budget.left, {});
}

void giveBackPatience(std::chrono::steady_clock::duration unused)
{
    if (unused > std::chrono::steady_clock::duration{}) patience().left += unused;
}

}  // namespace

void setUpOutput()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit(flushOutput);
    const DroppedNotices notices{droppedOut, droppedErr};
    streams().out = startWriter(STDOUT_FILENO, notices);
    // One file, one writer: a log line can neither split a row nor pass it.
    streams().err = sameFile(STDOUT_FILENO, STDERR_FILENO) ? streams().out : startWriter(STDERR_FILENO, notices);
}

std::string concat(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto piece : pieces) out += piece;
    return out;
}

void printOut(std::string_view text) { emit(streams().out, Stream::out, STDOUT_FILENO, text); }
void printErr(std::string_view text) { emit(streams().err, Stream::err, STDERR_FILENO, text); }

Task<void> printOutInTurn(std::string text)
{
    OutputWriter* writer = streams().out;
    if (!writer) {
        writeWhole(STDOUT_FILENO, text);
        co_return;
    }
    // Where a write tells at once whether the terminal took the text, it is
    // on the screen or the terminal is blocked: either way nothing to wait for.
    if (knowsWhenBlocked(*writer) || isStalled(*writer)) {
        handText(*writer, Stream::out, text);
        co_return;
    }
    const auto granted = takePatience();
    const auto started = std::chrono::steady_clock::now();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, granted);
    auto wait = std::make_shared<TurnWait>();
    wait->timer = &timer;
    const Handed handed = handText(*writer, Stream::out, text, [wait, ex] {
        asio::post(ex, [wait] {
            wait->written = true;
            if (wait->timer) wait->timer->cancel();
        });
    });
    if (handed == Handed::queued) co_await timer.async_wait(useTuple);
    wait->timer = nullptr;
    if (handed == Handed::queued && !wait->written) markStalled(*writer);
    giveBackPatience(granted - (std::chrono::steady_clock::now() - started));
}

std::string logPrefix(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, n);
}

std::string logText(std::time_t when, std::string_view message)
{
    std::string line = logPrefix(when);
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    return line;
}

void logLine(std::string_view message) { printErr(logText(std::time(nullptr), message)); }

void flushOutput()
{
    if (streams().err) drainWriter(*streams().err);
    if (streams().out) drainWriter(*streams().out);
}

void fatalLog(std::string_view message)
{
    // Written directly, so a full backlog cannot drop it.
    if (streams().err) drainWriter(*streams().err);
    writeWhole(STDERR_FILENO, logText(std::time(nullptr), message));
    exitAfterOutput(1);
}

void exitAfterOutput(int status)
{
    flushOutput();
    std::_Exit(status);
}

}  // namespace tunnel
