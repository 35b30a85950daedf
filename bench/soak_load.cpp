// soak-load: the public clients of bench/soak. One mode per run; results go
// to standard output as one JSON object per line, like bench-load's.
//
//   mixed    downloads and uploads of every size from 0 to -max-body
//            bytes, on new connections (-fresh percent of them) and on
//            kept-alive ones (up to -keep requests each), -workers at a
//            time, every body checked by its digest; until -requests are
//            done (0: no count), -seconds have passed, or, with
//            -until-stdin, standard input ends
//   crowd    -connections opened -concurrency at a time, each answered
//            once and kept open; after a line on standard input all of
//            them ask again at the same moment; after another line (or the
//            end of input) all are closed
//   trickle  -connections slow clients at once. With -direction send each
//            uploads -bytes, one byte per -interval milliseconds for
//            -seconds, then the rest at full speed; with -direction read
//            each downloads -bytes through a small receive buffer, reading
//            one byte per interval for -seconds, then the rest
//
// Every run stops by itself: after -timeout seconds whatever is unfinished
// is abandoned and reported.
#include <asio/posix/stream_descriptor.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "http.hpp"
#include "io.hpp"
#include "soak_io.hpp"
#include "shared/options.hpp"
#include "shared/output.hpp"

namespace {

using namespace bench;
using tunnel::useTuple;
using Clock = std::chrono::steady_clock;

// Ends with its own line break, so that upload can append it directly to its Content-Length line.
constexpr std::string_view closeHeader = "Connection: close\r\n";

// Filled once by main and then passed to the coroutines by const reference, so it has to outlive
// the run.
struct Settings {
    std::string mode;
    Endpoint target;
    std::string host;
    int workers = 0;
    long long requests = 0;
    double seconds = 0;
    double timeout = 0;
    int fresh = 0;
    int keep = 0;
    std::uint64_t maxBody = 0;
    std::uint64_t seed = 0;
    bool untilStdin = false;
    int connections = 0;
    int concurrency = 0;
    std::string direction;
    std::uint64_t bytes = 0;
    int interval = 0;
};

// A steady clock, so that changes of the system time do not bend the latencies or the deadlines.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The cast is needed because a duration counted in doubles does not convert to the clock's own
// ticks by itself. Fractions work: 0.5 becomes half a second.
Clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// splitmix64: small, fast and good enough to pick sizes and seeds.
struct Random {
    // Any value will do as a start, zero included, because next() adds its constant before mixing.
    // The same start gives the same numbers again.
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // The result lies in 0 to bound - 1. A bound of 0 gives 0 instead of a division by zero, and
    // draws no number.
    std::uint64_t below(std::uint64_t bound) { return bound ? next() % bound : 0; }
};

// Mostly small bodies, as web traffic is, with a tail up to `maxBody` and
// both ends of the range itself.
std::uint64_t pickSize(Random& random, std::uint64_t maxBody)
{
    // Of 1000 equally likely values, 0 gives an empty body and 999 the largest; 1 to 599 give up
    // to 1 KiB, 600 to 964 give 1 to 16 KiB, 965 to 996 give 16 to 256 KiB, and 997 and 998
    // anything from 256 KiB up to `maxBody`.
    const std::uint64_t r = random.below(1000);
    std::uint64_t size = 0;
    if (r == 0) size = 0;
    else if (r == 999) size = maxBody;
    else if (r < 600) size = random.below(1025);
    else if (r < 965) size = 1024 + random.below(15 * 1024 + 1);
    else if (r < 997) size = 16 * 1024 + random.below(240 * 1024 + 1);
    else size = 256 * 1024 + random.below(maxBody > 256 * 1024 ? maxBody - 256 * 1024 + 1 : 1);
    // The fixed bands take no notice of `maxBody`, so it is enforced here: with a limit of 1000, a
    // draw of 5000 becomes 1000.
    return std::min(size, maxBody);
}

// The results of one run, shared by its coroutines. They run on one thread, so plain counters are
// enough. A mismatch is counted among the errors too, because the text that reports it ends up in
// fail().
struct Tally {
    // The clock starts when the tally is made, so it should be made right before its run.
    Clock::time_point start = Clock::now();
    long long done = 0;
    long long errors = 0;
    long long mismatches = 0;  // answers whose body was not the one expected
    long long connections = 0;
    std::uint64_t bytesDown = 0;
    std::uint64_t bytesUp = 0;
    std::string firstError;
    std::vector<double> latencies;  // milliseconds

    void fail(const std::string& what)
    {
        // One text is enough for the report; `errors` still counts the later failures.
        if (firstError.empty()) firstError = what;
        ++errors;
    }
};

// Nearest-rank percentile; `sorted` has to be in ascending order.
double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty()) return 0;
    // With 16 values, p99 gives ceil(15.84) = 16 and so the last one, p50 gives 8 and so the
    // eighth. The clamp keeps the rank from 1 to the size, so that the index after subtracting 1
    // stays inside the vector.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Sorts the latencies in place, hence the reference that is not const. The caller adds the fields
// of its own mode to the returned line before printing it.
JsonLine tallyJson(std::string_view mode, Tally& tally)
{
    // Read before sorting, so that the sort does not count as time of the run.
    const double seconds = secondsSince(tally.start);
    std::sort(tally.latencies.begin(), tally.latencies.end());
    JsonLine line;
    line.string("mode", mode)
        .count("done", tally.done)
        .count("errors", tally.errors)
        .count("mismatches", tally.mismatches)
        .count("connections", tally.connections)
        .count("bytes_down", static_cast<long long>(tally.bytesDown))
        .count("bytes_up", static_cast<long long>(tally.bytesUp))
        .number("seconds", seconds)
        .number("per_second", seconds > 0 ? static_cast<double>(tally.done) / seconds : 0.0);
    // Without a single latency these fields are left out rather than shown as zero, and back() is
    // not called on an empty vector. After the sort, back() is the largest.
    if (!tally.latencies.empty())
        line.number("p50_ms", percentile(tally.latencies, 50))
            .number("p99_ms", percentile(tally.latencies, 99))
            .number("max_ms", tally.latencies.back());
    if (!tally.firstError.empty()) line.string("first_error", tally.firstError);
    return line;
}

// --- one checked exchange --------------------------------------------------

// Reads a response head, which must say 200 and give the body's length.
// An empty text when it does.
Task<std::string> readAnswerHead(Socket& socket, std::string& buffered, std::uint64_t& length)
{
    std::size_t headSize = 0;
    if (auto ec = co_await readHead(socket, buffered, headSize)) co_return "response head: " + ec.message();
    // The head is copied out before it is erased. Whatever arrived behind it is the start of the
    // body and stays in `buffered` for the body's reader.
    const std::string head = buffered.substr(0, headSize);
    buffered.erase(0, headSize);
    const std::string status(startField(head, 1));
    if (status != "200") co_return "status " + (status.empty() ? std::string("missing") : status);
    auto count = contentLength(head);
    // The length is what marks the end of the body on a connection that stays open, so an answer
    // without one cannot be used.
    if (!count) co_return "no Content-Length";
    length = *count;
    co_return std::string();
}

// A download of `size` bytes of the body of `seed`, checked by its digest.
// An empty text when all was right.
Task<std::string> download(Socket& socket, std::string& buffered, const std::string& host, std::uint64_t size,
                           std::uint64_t seed, bool close, Tally& tally)
{
    // Size and seed travel in the path, as in /pattern/512/7, so both ends can work out the same
    // body and none has to be stored for comparison.
    const std::string target = "/pattern/" + std::to_string(size) + "/" + std::to_string(seed);
    if (auto ec = co_await send(socket, requestText("GET", target, host, close ? closeHeader : "")))
        co_return "send: " + ec.message();
    std::uint64_t length = 0;
    std::string problem = co_await readAnswerHead(socket, buffered, length);
    if (!problem.empty()) co_return problem;
    // Checked before the body is read: digestBody takes exactly `size` bytes, so with a shorter
    // body it would wait for bytes that are not part of it, and with a longer one leave some in
    // front of the next answer.
    if (length != size) co_return "Content-Length " + std::to_string(length) + " for " + std::to_string(size);
    Digest digest;
    if (auto ec = co_await digestBody(socket, buffered, size, digest)) co_return "body: " + ec.message();
    if (digest.value != patternDigest(seed, size)) {
        ++tally.mismatches;
        co_return "digest mismatch in a " + std::to_string(size) + "-byte download";
    }
    // Only bodies that passed the check are counted, and without their heads.
    tally.bytesDown += size;
    co_return std::string();
}

// An upload of `size` bytes; the origin answers with the length and the
// digest of what reached it.
Task<std::string> upload(Socket& socket, std::string& buffered, const std::string& host, std::uint64_t size,
                         std::uint64_t seed, bool close, Tally& tally)
{
    std::string headers = "Content-Length: " + std::to_string(size) + "\r\n";
    if (close) headers += closeHeader;
    if (auto ec = co_await send(socket, requestText("POST", "/digest", host, headers)))
        co_return "send: " + ec.message();
    // The whole body is written before the answer is looked at; an answer that comes sooner waits
    // until then.
    if (auto ec = co_await writePattern(socket, seed, size)) co_return "send body: " + ec.message();
    std::uint64_t length = 0;
    std::string problem = co_await readAnswerHead(socket, buffered, length);
    if (!problem.empty()) co_return problem;
    std::string answer;
    if (auto ec = co_await readBody(socket, buffered, length, answer, 64)) co_return "body: " + ec.message();
    // The answer has to match to the last character: the decimal size, a space, the digest in hex
    // and a line feed. A body cut short therefore fails just as an altered one does.
    if (answer != std::to_string(size) + " " + hex64(patternDigest(seed, size)) + "\n") {
        ++tally.mismatches;
        co_return "digest mismatch in a " + std::to_string(size) + "-byte upload";
    }
    tally.bytesUp += size;
    co_return std::string();
}

// --- mixed -----------------------------------------------------------------

struct Mixed {
    long long limit = 0;  // requests; 0 for no limit
    // Counts requests handed out, including those whose connection then fails. When a run is not
    // cut off, this equals `done` plus `errors`.
    long long issued = 0;
    Clock::time_point end;
    bool stopping = false;
    Tally tally;

    // Asked once before each request, so requests already under way are finished when the run
    // stops. Nothing suspends between the test and the increment, so workers on the one thread
    // cannot overshoot: a limit of 100 gives exactly 100 grants.
    bool take()
    {
        if (stopping || Clock::now() >= end || (limit && issued >= limit)) return false;
        ++issued;
        return true;
    }
};

Task<void> sleepFor(std::chrono::milliseconds time)
{
    // The timer lives in the coroutine's frame and so lasts through the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(useTuple);
}

// Sends one request at a time, so the number of workers bounds the requests in flight. Whether the
// socket is open carries the state from round to round: an open one is reused, a closed one is
// dialled again.
Task<void> mixedWorker(const Settings& s, Mixed& run, std::uint64_t workerSeed)
{
    auto ex = co_await asio::this_coro::executor;
    // A generator for each worker, so that the numbers it draws do not depend on how the workers
    // interleave.
    Random random{workerSeed};
    Socket socket(ex);
    std::string buffered;
    bool fresh = false;
    std::uint64_t left = 0;  // requests still to send on this connection
    while (run.take()) {
        if (!socket.is_open()) {
            if (auto ec = co_await dial(s.target, socket)) {
                run.tally.fail("connect: " + ec.message());
                std::error_code ignored;
                // Makes sure the next round dials again, even if the failed attempt left the
                // socket open.
                socket.close(ignored);
                // Keeps refused connections from turning into a busy loop. Each failure has still
                // used up a request: with a limit of 100, 100 refusals end the run.
                co_await sleepFor(std::chrono::milliseconds(20));
                continue;
            }
            ++run.tally.connections;
            // Bytes left from the previous connection would otherwise be taken for the start of
            // the first answer on this one.
            buffered.clear();
            // The draw is 0 to 99, so 0 percent never matches and 100 always does.
            fresh = random.below(100) < static_cast<std::uint64_t>(s.fresh);
            // With -keep 50 a kept-alive connection carries 1 to 50 requests.
            left = fresh ? 1 : 1 + random.below(static_cast<std::uint64_t>(s.keep));
        }
        // A kept-alive connection ends either way: asked to close, or
        // simply closed by this side after its last answer.
        const bool close = fresh || (left == 1 && random.below(2) == 0);
        const std::uint64_t size = pickSize(random, s.maxBody);
        const std::uint64_t seed = random.next();
        const auto start = Clock::now();
        std::string problem;
        if (random.below(2)) problem = co_await download(socket, buffered, s.host, size, seed, close, run.tally);
        else problem = co_await upload(socket, buffered, s.host, size, seed, close, run.tally);
        --left;
        if (problem.empty()) {
            ++run.tally.done;
            run.tally.latencies.push_back(secondsSince(start) * 1000);
        } else {
            run.tally.fail(problem);
        }
        // After a failure it is unknown how much of the answer was read, so the connection cannot
        // carry another request. One that asked to be closed has `left` at 0 by now and ends here
        // as well.
        if (!problem.empty() || left == 0) {
            std::error_code ignored;
            socket.close(ignored);
        }
    }
}

// Ends the run when standard input ends or brings a line.
Task<void> stopOnInput(asio::posix::stream_descriptor& input, Mixed& run)
{
    // Waits for readiness only and reads nothing; the end of input also counts as readable. When
    // runMixed closes the descriptor, the wait ends with an error and `stopping` stays as it is.
    auto [ec] = co_await input.async_wait(asio::posix::stream_descriptor::wait_read, useTuple);
    if (!ec) run.stopping = true;
}

// --- crowd -----------------------------------------------------------------

struct Held {
    // Takes over a connected socket. The buffer stays beside it because bytes read past one answer
    // belong to the next answer on the same connection.
    explicit Held(Socket s) : socket(std::move(s)) {}
    Socket socket;
    std::string buffered;
};

struct Crowd {
    int next = 0;
    int total = 0;
    // Connections that have answered once, in the order they answered. The pointers keep each Held
    // at a fixed address while coroutines refer to it.
    std::vector<std::unique_ptr<Held>> held;
    Tally tally;
};

constexpr std::uint64_t crowdBody = 512;

Task<void> crowdOpener(const Settings& s, Crowd& crowd)
{
    auto ex = co_await asio::this_coro::executor;
    // Test and increment happen without suspending in between, so each index goes to one opener.
    // An index that fails is not tried again, so fewer than `total` connections may be held.
    while (crowd.next < crowd.total) {
        const auto index = static_cast<std::uint64_t>(crowd.next++);
        Socket socket(ex);
        if (auto ec = co_await dial(s.target, socket)) {
            crowd.tally.fail("connect: " + ec.message());
            continue;
        }
        ++crowd.tally.connections;
        auto held = std::make_unique<Held>(std::move(socket));
        // Sent without asking for a close, since askAgain needs the same connection later. The
        // index serves as the seed, so the bodies differ from one connection to the next.
        std::string problem =
            co_await download(held->socket, held->buffered, s.host, crowdBody, index, false, crowd.tally);
        if (!problem.empty()) {
            crowd.tally.fail(problem);
            // Leaving the round destroys `held` and with it closes the connection.
            continue;
        }
        // No latency is recorded for this first round, so the crowd line comes without
        // percentiles.
        ++crowd.tally.done;
        crowd.held.push_back(std::move(held));
    }
}

// Reuses the connection and the buffer of the first round. After a failure the connection remains
// in the crowd and is closed with the others at the end.
Task<void> askAgain(const Settings& s, Held& held, std::uint64_t seed, Tally& tally)
{
    const auto start = Clock::now();
    std::string problem = co_await download(held.socket, held.buffered, s.host, crowdBody, seed, false, tally);
    if (!problem.empty()) co_return tally.fail(problem);
    ++tally.done;
    tally.latencies.push_back(secondsSince(start) * 1000);
}

// --- trickle ---------------------------------------------------------------

Task<std::string> trickleUpload(const Settings& s, Socket& socket, std::uint64_t seed, Tally& tally)
{
    const std::string headers = "Content-Length: " + std::to_string(s.bytes) + "\r\n";
    if (auto ec = co_await send(socket, requestText("POST", "/digest", s.host, headers)))
        co_return "send: " + ec.message();
    // The slow phase is timed from here, after the head has gone out at full speed.
    const auto slowEnd = Clock::now() + toDuration(s.seconds);
    std::uint64_t sent = 0;
    // Ends on time or when the body runs out. With 10 seconds and 200 milliseconds at most 50
    // bytes go out this way; the rest of the body follows at full speed.
    while (Clock::now() < slowEnd && sent < s.bytes) {
        char byte = 0;
        // Made for its offset in the body, so that single bytes and the later chunks join into one
        // unbroken pattern.
        fillPattern(seed, sent, &byte, 1);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), useTuple);
        if (ec) co_return "send: " + ec.message();
        ++sent;
        co_await sleepFor(std::chrono::milliseconds(s.interval));
    }
    // Carries on at the first byte not yet sent. If the slow phase sent them all, the range is
    // empty and this returns at once.
    if (auto ec = co_await writePattern(socket, seed, s.bytes, sent)) co_return "send body: " + ec.message();
    std::string buffered;
    std::uint64_t length = 0;
    std::string problem = co_await readAnswerHead(socket, buffered, length);
    if (!problem.empty()) co_return problem;
    std::string answer;
    if (auto ec = co_await readBody(socket, buffered, length, answer, 64)) co_return "body: " + ec.message();
    if (answer != std::to_string(s.bytes) + " " + hex64(patternDigest(seed, s.bytes)) + "\n") {
        ++tally.mismatches;
        co_return "digest mismatch in a slow upload";
    }
    tally.bytesUp += s.bytes;
    co_return std::string();
}

Task<std::string> trickleDownload(const Settings& s, Socket& socket, std::uint64_t seed, Tally& tally)
{
    const std::string target = "/pattern/" + std::to_string(s.bytes) + "/" + std::to_string(seed);
    if (auto ec = co_await send(socket, requestText("GET", target, s.host))) co_return "send: " + ec.message();
    std::string buffered;
    std::uint64_t length = 0;
    std::string problem = co_await readAnswerHead(socket, buffered, length);
    if (!problem.empty()) co_return problem;
    if (length != s.bytes) co_return "Content-Length " + std::to_string(length);
    Digest digest;
    std::uint64_t taken = 0;
    // Timed from the arrival of the head, so a slow first answer does not shorten the slow phase.
    const auto slowEnd = Clock::now() + toDuration(s.seconds);
    while (Clock::now() < slowEnd && taken < length) {
        char byte = 0;
        // Reading the head may have brought in the start of the body. Those bytes come first, or
        // the digest would see the body out of order.
        if (!buffered.empty()) {
            byte = buffered.front();
            buffered.erase(0, 1);
        } else {
            // Asks for one byte, so success means that byte has arrived and `n` needs no check.
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), useTuple);
            if (ec) co_return "slow read: " + ec.message();
        }
        digest.add(&byte, 1);
        ++taken;
        co_await sleepFor(std::chrono::milliseconds(s.interval));
    }
    // The same digest goes on, covering the slow bytes and the rest as one body. If the slow phase
    // took everything, the count is 0 and nothing more is read.
    if (auto ec = co_await digestBody(socket, buffered, length - taken, digest)) co_return "body: " + ec.message();
    if (digest.value != patternDigest(seed, length)) {
        ++tally.mismatches;
        co_return "digest mismatch in a slow download";
    }
    tally.bytesDown += length;
    co_return std::string();
}

Task<void> trickler(const Settings& s, Tally& tally, std::uint64_t seed)
{
    auto ex = co_await asio::this_coro::executor;
    Socket socket(ex);
    std::error_code ec;
    // Opened ahead of the connect, because the receive buffer has to be set before connecting to
    // bear on the window that TCP negotiates.
    socket.open(s.target.protocol(), ec);
    // A small receive buffer, so that a slow reader holds the sender back
    // soon instead of after megabytes.
    if (!ec && s.direction == "read") socket.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    if (ec) co_return tally.fail("socket: " + ec.message());
    if (auto failed = co_await dial(s.target, socket)) co_return tally.fail("connect: " + failed.message());
    ++tally.connections;
    // The latency leaves out the connect but includes the slow phase, so it is mostly the time
    // spent being slow.
    const auto start = Clock::now();
    std::string problem;
    if (s.direction == "read") problem = co_await trickleDownload(s, socket, seed, tally);
    else problem = co_await trickleUpload(s, socket, seed, tally);
    if (!problem.empty()) co_return tally.fail(problem);
    ++tally.done;
    tally.latencies.push_back(secondsSince(start) * 1000);
}

// --- running ---------------------------------------------------------------

// Runs the tasks until they end or `timeout` passes; false on the timeout.
bool runAll(asio::io_context& io, double timeout, const std::vector<std::function<Task<void>()>>& tasks,
            const std::function<void()>& whenDone = {})
{
    // A context that has run out of work or was stopped returns from run() at once until it is
    // restarted; runCrowd comes through here twice with the same one.
    io.restart();
    asio::steady_timer limit(io, toDuration(timeout));
    bool timedOut = false;
    // Cancelling the timer also calls this, with an error, which must not count as a timeout.
    limit.async_wait([&](std::error_code ec) {
        if (ec) return;
        timedOut = true;
        io.stop();
    });
    // Set to the full number before any task can run, so that the count cannot reach zero early.
    std::size_t running = tasks.size();
    for (const auto& task : tasks) {
        asio::co_spawn(io, task(), [&](std::exception_ptr) {
            if (--running > 0) return;
            // The pending timer is work for the context: left alone, it would hold run() until the
            // timeout and then report one.
            limit.cancel();
            // Lets the caller end work that is not among the counted tasks and would also keep
            // run() going.
            if (whenDone) whenDone();
        });
    }
    // With no tasks no completion handler would ever cancel the timer. This happens with -workers
    // 0, or when no connection of a crowd was held.
    if (tasks.empty()) limit.cancel();
    io.run();
    return !timedOut;
}

// Blocks until a line or the end of standard input.
void awaitLine()
{
    char byte = 0;
    // Reads byte by byte so that nothing after the line feed is swallowed; a second line that is
    // already there stays for the next call. The end of input and a read error also end the wait.
    while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    }
}

int runMixed(const Settings& s)
{
    // Only this thread runs the context, which is why the workers can share `run` without locks.
    asio::io_context io(1);
    Mixed run;
    run.limit = s.requests;
    run.end = Clock::now() + toDuration(s.seconds);
    std::vector<std::function<Task<void>()>> tasks;
    // The seeds are spaced so that neighbouring runs do not share workers' seeds: -seed 1 starts
    // at 1000003 and -seed 2 at 2000006, which stay apart up to 1000003 workers.
    for (int i = 0; i < s.workers; ++i)
        tasks.push_back([&, i] { return mixedWorker(s, run, s.seed * 1000003 + static_cast<std::uint64_t>(i)); });
    asio::posix::stream_descriptor input(io);
    if (s.untilStdin) {
        std::error_code ec;
        // The stream descriptor closes what it was given, so it gets a duplicate and the process
        // keeps its own standard input.
        input.assign(::dup(STDIN_FILENO), ec);
        if (ec) {
            tunnel::printErr("soak-load: cannot watch standard input: " + ec.message() + "\n");
            return 2;
        }
        // Detached and not among the tasks, so the run can finish though no input ever comes.
        asio::co_spawn(io, stopOnInput(input, run), asio::detached);
    }
    // Closing the descriptor ends a wait still pending in stopOnInput; without that, run() would
    // go on after the last worker until input came. If nothing is being watched, the close has no
    // effect.
    const bool finished = runAll(io, s.timeout, tasks, [&] {
        std::error_code ignored;
        input.close(ignored);
    });
    tallyJson("mixed", run.tally).raw("timed_out", finished ? "false" : "true").print();
    return finished && run.tally.errors == 0 ? 0 : 1;
}

int runCrowd(const Settings& s)
{
    asio::io_context io(1);
    Crowd crowd;
    crowd.total = s.connections;
    crowd.held.reserve(static_cast<std::size_t>(s.connections));
    std::vector<std::function<Task<void>()>> tasks;
    // At least one opener, so that -concurrency 0 still makes progress. Openers beyond the number
    // of connections find nothing left and end.
    for (int i = 0; i < std::max(1, s.concurrency); ++i) tasks.push_back([&] { return crowdOpener(s, crowd); });
    bool finished = runAll(io, s.timeout, tasks);
    // Printed before waiting for input, so whoever drives the run can see that the crowd stands
    // and how many it holds.
    tallyJson("crowd", crowd.tally)
        .count("held", static_cast<long long>(crowd.held.size()))
        .raw("timed_out", finished ? "false" : "true")
        .print();
    // After a timeout the later steps are skipped and no input is awaited; the held sockets close
    // as `crowd` goes away.
    if (!finished) return 1;

    awaitLine();
    // Made after the wait, so that the time spent waiting for a line does not count in its seconds
    // and rate.
    Tally again;
    tasks.clear();
    // One task for each held connection, all queued before the context runs, so none waits for
    // another's answer. The offset of 1000000 gives other seeds than the first round for crowds up
    // to that size, so a repeated old body would show as a mismatch.
    for (std::size_t i = 0; i < crowd.held.size(); ++i)
        tasks.push_back([&, i] { return askAgain(s, *crowd.held[i], 1000000 + i, again); });
    const bool answered = runAll(io, s.timeout, tasks);
    tallyJson("again", again).raw("timed_out", answered ? "false" : "true").print();

    awaitLine();
    for (auto& held : crowd.held) {
        std::error_code ignored;
        held->socket.close(ignored);
    }
    // Counts the held connections, including those that failed when asked again.
    JsonLine().string("mode", "released").count("closed", static_cast<long long>(crowd.held.size())).print();
    return crowd.tally.errors == 0 && again.errors == 0 && answered ? 0 : 1;
}

int runTrickle(const Settings& s)
{
    // Checked here because the other modes do not use the direction.
    if (s.direction != "send" && s.direction != "read") {
        tunnel::printErr("soak-load: -direction is send or read\n");
        return 2;
    }
    asio::io_context io(1);
    Tally tally;
    std::vector<std::function<Task<void>()>> tasks;
    // No opening limit as in the crowd: all clients connect and trickle side by side, each with a
    // seed of its own.
    for (int i = 0; i < s.connections; ++i)
        tasks.push_back([&, i] { return trickler(s, tally, s.seed * 1000003 + static_cast<std::uint64_t>(i)); });
    const bool finished = runAll(io, s.timeout, tasks);
    tallyJson("trickle", tally).raw("timed_out", finished ? "false" : "true").print();
    return finished && tally.errors == 0 ? 0 : 1;
}

// The defaults are text like the values given by the user, so main parses and checks both in the
// same way.
std::vector<tunnel::OptionDefinition> soakOptions()
{
    return {
        {"bytes", "8388608", "trickle: body size"},
        {"concurrency", "64", "crowd: connections being opened at once"},
        {"connect", "", "Address to connect to, numeric host and port (127.0.0.1:8080)"},
        {"connections", "100", "crowd: connections to hold; trickle: slow clients"},
        {"direction", "read", "trickle: send or read"},
        {"fresh", "50", "mixed: percent of connections that carry one request"},
        {"host", "localhost", "Host header"},
        {"interval", "200", "trickle: milliseconds between single bytes"},
        {"keep", "50", "mixed: most requests on one kept-alive connection"},
        {"max-body", "1048576", "mixed: largest body"},
        {"requests", "0", "mixed: requests to send (0: until -seconds)"},
        {"seconds", "10", "mixed: longest run; trickle: how long to be slow"},
        {"seed", "1", "Seed of the sizes and bodies"},
        {"timeout", "120", "Abandon the run after this many seconds"},
        {"until-stdin", "false", "mixed: also stop when standard input ends (true or false)"},
        {"workers", "16", "mixed: requests in flight"},
    };
}

}  // namespace

int main(int argc, char** argv)
{
    // Skips the program name, and copes with an argc of 0, where there is none to skip.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = tunnel::parseOptions(argc > 0 ? argv[0] : "soak-load", args, soakOptions());
    // Printed before the exit status is looked at, so that the messages come out even when the
    // program stops there.
    for (const auto& piece : options.errorWrites) tunnel::printErr(piece);
    if (options.exitStatus) return *options.exitStatus;

    Settings s;
    auto& values = options.values;
    // Gives an empty result for text that is not a count; the big test below checks them together.
    const auto count = [&](const char* name) { return parseCount(values[name]); };
    const auto workers = count("workers"), requests = count("requests"), fresh = count("fresh"), keep = count("keep"),
               maxBody = count("max-body"), seed = count("seed"), connections = count("connections"),
               concurrency = count("concurrency"), bytes = count("bytes"), interval = count("interval");
    char* end = nullptr;
    // Text that does not start with a number gives 0, which the test for positive values below
    // refuses.
    s.seconds = std::strtod(values["seconds"].c_str(), &end);
    s.timeout = std::strtod(values["timeout"].c_str(), &end);
    // The order matters: each count is tested for being there before its value is used, as with
    // `fresh` and `keep`. Past this point they can be dereferenced without another check.
    if (options.positional.size() != 1 || !parseEndpoint(values["connect"], s.target) || !workers || !requests ||
        !fresh || *fresh > 100 || !keep || *keep == 0 || !maxBody || !seed || !connections || !concurrency || !bytes ||
        !interval || s.seconds <= 0 || s.timeout <= 0) {
        tunnel::printErr("usage: soak-load -connect HOST:PORT [options] mixed|crowd|trickle; see -help\n");
        return 2;
    }
    s.mode = options.positional.front();
    s.host = values["host"];
    s.workers = static_cast<int>(*workers);
    s.requests = static_cast<long long>(*requests);
    s.fresh = static_cast<int>(*fresh);
    s.keep = static_cast<int>(*keep);
    s.maxBody = *maxBody;
    s.seed = *seed;
    s.untilStdin = values["until-stdin"] == "true";
    s.connections = static_cast<int>(*connections);
    s.concurrency = static_cast<int>(*concurrency);
    s.direction = values["direction"];
    s.bytes = *bytes;
    s.interval = static_cast<int>(*interval);
    if (s.mode == "mixed") return runMixed(s);
    if (s.mode == "crowd") return runCrowd(s);
    if (s.mode == "trickle") return runTrickle(s);
    // Exit status 2 stands for a run that could not start, 1 for one that had errors or timed out.
    tunnel::printErr("soak-load: unknown mode " + s.mode + " (mixed, crowd, trickle)\n");
    return 2;
}
