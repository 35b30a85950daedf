// bench-load: the benchmark's load generator. One mode per run; results go
// to standard output as one JSON object per line.
//
//   download  one GET /pattern/N/SEED, the body checked by its digest
//   upload    one POST /digest with an N-byte seeded body, checked by the
//             digest the origin answers with
//   setup     N requests, each on a new connection (Connection: close),
//             C at a time
//   hold      N connections opened C at a time, each after one answered
//             keep-alive request, held until a line or the end of standard
//             input (or -seconds), then closed
//   loop      requests over K persistent connections for -seconds
//
// Every answer is checked: the bulk bodies by their digest, the short
// answers byte for byte; a mismatch counts as an error. Every run stops by
// itself: after -timeout seconds whatever is unfinished is abandoned and
// reported.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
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

// The command line once main has checked it. The mode decides which fields matter: bytes for
// download and upload, requests for setup, connections for hold and loop, concurrency for setup
// and hold, seconds for hold and loop.
struct Settings {
    std::string mode;
    Endpoint target;
    std::string host;
    std::uint64_t bytes = 0;
    int requests = 0;
    int concurrency = 0;
    int connections = 0;
    double seconds = 0;
    double timeout = 0;
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Response {
    std::error_code ec;
    std::string status;        // the status code
    std::uint64_t bodyBytes = 0;
    std::string body;          // its first bytes
};

// Reads one response; its body is counted and its start kept.
Task<Response> readResponse(Socket& socket, std::string& buffered)
{
    Response response;
    std::size_t length = 0;
    if ((response.ec = co_await readHead(socket, buffered, length))) co_return response;
    const std::string head = buffered.substr(0, length);
    buffered.erase(0, length);
    response.status = startField(head, 1);
    // Without a usable Content-Length the body runs to the end of the stream, and the connection
    // can then serve no further request.
    const std::uint64_t count = contentLength(head).value_or(untilEnd);
    // Keeping 256 bytes is enough for the short answers, which are compared in full; a longer body
    // is still read to its end.
    response.ec = co_await readBody(socket, buffered, count, response.body, 256);
    response.bodyBytes = count == untilEnd ? response.body.size() : count;
    co_return response;
}

// What bench-origin answers to GET /small.
constexpr std::string_view smallBody = "Hello from the bench origin.\n";

bool answered(const Response& response) { return !response.ec && response.status == "200"; }

// A short answer that arrived whole and unchanged.
bool answeredSmall(const Response& response) { return answered(response) && response.body == smallBody; }

// The p-th percentile (0..100) of sorted values, nearest rank.
double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty()) return 0;
    // The rank counts from 1, hence the - 1 below. For 5 values, p = 50 gives ceil(2.5) = 3, the
    // middle one, and p = 99 gives ceil(4.95) = 5, the largest. The clamp covers p = 0, whose rank
    // would be 0.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// What every mode reports: how many requests succeeded and failed, when
// it started, and the first error seen.
struct Tally {
    // Runs from construction, which runMode does before it starts a task, so the reported seconds
    // include connecting.
    Clock::time_point start = Clock::now();
    long long done = 0;
    long long errors = 0;
    std::string firstError;
    std::vector<double> latencies;  // milliseconds

    void fail(const std::string& what)
    {
        if (firstError.empty()) firstError = what;
        ++errors;
    }
};

void failWith(Tally& tally, const Response& response)
{
    // Names the earliest thing that went wrong: the transfer, then the status, then the body. Call
    // it after a failed check, since it counts an error in any case.
    tally.fail(response.ec ? response.ec.message() : response.status != "200" ? "status " + response.status : "wrong body");
}

JsonLine tallyJson(const Settings& settings, Tally& tally, double seconds)
{
    // percentile expects sorted values; sorting them in place is why the tally is not const.
    std::sort(tally.latencies.begin(), tally.latencies.end());
    JsonLine line;
    line.string("mode", settings.mode)
        .count("done", tally.done)
        .count("errors", tally.errors)
        .number("seconds", seconds)
        .number("per_second", seconds > 0 ? static_cast<double>(tally.done) / seconds : 0.0);
    if (!tally.latencies.empty())
        line.number("p50_ms", percentile(tally.latencies, 50)).number("p99_ms", percentile(tally.latencies, 99));
    if (!tally.firstError.empty()) line.string("first_error", tally.firstError);
    return line;
}

// --- bulk -----------------------------------------------------------------

// The seed of the bulk bodies; any fixed value does.
constexpr std::uint64_t bulkSeed = 20240611;

// Each failure counts one error and ends the task. The body is judged by its digest, and the
// expected one comes from the seed and size alone, so no reference copy of the body is needed.
Task<void> download(const Settings& settings, Tally& tally)
{
    auto ex = co_await asio::this_coro::executor;
    Socket socket(ex);
    if (auto ec = co_await dial(settings.target, socket)) co_return tally.fail(ec.message());
    const std::string target = "/pattern/" + std::to_string(settings.bytes) + "/" + std::to_string(bulkSeed);
    if (auto ec = co_await send(socket, requestText("GET", target, settings.host))) co_return tally.fail(ec.message());
    std::string buffered;
    std::size_t length = 0;
    if (auto ec = co_await readHead(socket, buffered, length)) co_return tally.fail(ec.message());
    const std::string head = buffered.substr(0, length);
    buffered.erase(0, length);
    if (startField(head, 1) != "200") co_return tally.fail("status " + std::string(startField(head, 1)));
    // A missing or unreadable length is an empty optional, which differs from any number, so it
    // fails here too.
    if (contentLength(head) != settings.bytes) co_return tally.fail("wrong length");
    Digest digest;
    if (auto ec = co_await digestBody(socket, buffered, settings.bytes, digest)) co_return tally.fail(ec.message());
    if (digest.value != patternDigest(bulkSeed, settings.bytes)) co_return tally.fail("digest mismatch");
    ++tally.done;
}

Task<void> upload(const Settings& settings, Tally& tally)
{
    auto ex = co_await asio::this_coro::executor;
    Socket socket(ex);
    if (auto ec = co_await dial(settings.target, socket)) co_return tally.fail(ec.message());
    const std::string count = std::to_string(settings.bytes);
    // Extra headers must bring their own line ending, as requestText adds just the blank line
    // after them.
    const std::string request = requestText("POST", "/digest", settings.host, "Content-Length: " + count + "\r\n");
    if (auto ec = co_await send(socket, request)) co_return tally.fail(ec.message());
    if (auto ec = co_await writePattern(socket, bulkSeed, settings.bytes)) co_return tally.fail(ec.message());
    std::string buffered;
    Response response = co_await readResponse(socket, buffered);
    if (!answered(response)) co_return failWith(tally, response);
    // The expected answer is the byte count, a space, the digest in hex and a newline, so one
    // comparison checks both length and content.
    if (response.body != count + " " + hex64(patternDigest(bulkSeed, settings.bytes)) + "\n")
        co_return tally.fail("digest mismatch");
    ++tally.done;
}

// --- setup: a new connection per request ----------------------------------

struct Queue {
    // Counts the requests handed out to the workers that share this queue. It needs no lock: they
    // run on one thread, and take does not suspend. With a total of 0 the first take already
    // fails.
    int next = 0;
    int total = 0;
    bool take()
    {
        if (next >= total) return false;
        ++next;
        return true;
    }
};

// The workers share one queue, so there are at most as many open connections as workers. A failed
// request has used up its turn and is not repeated, so in a run that finishes, done and errors add
// up to the total.
Task<void> setupWorker(const Settings& settings, Tally& tally, Queue& queue)
{
    auto ex = co_await asio::this_coro::executor;
    const std::string request = requestText("GET", "/small", settings.host, "Connection: close\r\n");
    while (queue.take()) {
        const auto start = Clock::now();
        // Belongs to this pass: leaving it, by continue too, closes the connection before the next
        // one is dialled.
        Socket socket(ex);
        if (auto ec = co_await dial(settings.target, socket)) {
            tally.fail(ec.message());
            continue;
        }
        std::string buffered;
        if (auto ec = co_await send(socket, request)) {
            tally.fail(ec.message());
            continue;
        }
        Response response = co_await readResponse(socket, buffered);
        if (!answeredSmall(response)) {
            failWith(tally, response);
            continue;
        }
        ++tally.done;
        tally.latencies.push_back(secondsSince(start) * 1000);
    }
}

// --- hold: many idle keep-alive connections -------------------------------

Task<void> holdWorker(const Settings& settings, Tally& tally, Queue& queue, std::vector<Socket>& held)
{
    auto ex = co_await asio::this_coro::executor;
    const std::string request = requestText("GET", "/small", settings.host);
    while (queue.take()) {
        Socket socket(ex);
        if (auto ec = co_await dial(settings.target, socket)) {
            tally.fail(ec.message());
            continue;
        }
        std::string buffered;
        if (auto ec = co_await send(socket, request)) {
            tally.fail(ec.message());
            continue;
        }
        Response response = co_await readResponse(socket, buffered);
        if (!answeredSmall(response)) {
            failWith(tally, response);
            continue;
        }
        ++tally.done;
        // Moving the socket out keeps its connection open after this pass; after a failure the
        // socket goes out of scope and closes.
        held.push_back(std::move(socket));
    }
}

// Waits for a line or the end of standard input, at most `seconds`.
void awaitRelease(double seconds)
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // poll takes milliseconds, so 5 seconds become 5000. Zero means that the time ran out and a
    // negative value that polling failed; both end the wait.
    if (::poll(&input, 1, static_cast<int>(seconds * 1000)) <= 0) return;
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    }
}

// --- loop: persistent connections -----------------------------------------

Task<void> loopWorker(const Settings& settings, Tally& tally, Clock::time_point end)
{
    auto ex = co_await asio::this_coro::executor;
    Socket socket(ex);
    if (auto ec = co_await dial(settings.target, socket)) co_return tally.fail(ec.message());
    const std::string request = requestText("GET", "/small", settings.host);
    // Lives as long as the connection, so bytes read past one answer are kept for the next.
    std::string buffered;
    // Tested between requests: one sent just before the end is still awaited and counted, so a run
    // can last a little longer than -seconds.
    while (Clock::now() < end) {
        const auto start = Clock::now();
        // An error ends this worker with no new connection, so the remaining workers carry on with
        // one connection fewer.
        if (auto ec = co_await send(socket, request)) co_return tally.fail(ec.message());
        Response response = co_await readResponse(socket, buffered);
        if (!answeredSmall(response)) co_return failWith(tally, response);
        ++tally.done;
        tally.latencies.push_back(secondsSince(start) * 1000);
    }
}

// --- running --------------------------------------------------------------

// Runs the tasks to their end or until the time limit; false on the limit.
bool runAll(asio::io_context& io, double timeout, std::vector<std::function<Task<void>()>> tasks)
{
    asio::steady_timer limit(io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout)));
    bool timedOut = false;
    limit.async_wait([&](std::error_code ec) {
        // Cancelling the timer also calls this handler, with an error; that is the normal end and
        // not a timeout.
        if (ec) return;
        timedOut = true;
        // Makes run return although coroutines are still suspended; they are destroyed later, with
        // the io_context.
        io.stop();
    });
    // Holds the full number before the first spawn, so it reaches 0 with the last task and not
    // earlier. The cancel then leaves run without work; otherwise it would sit out the whole
    // timeout.
    std::size_t running = tasks.size();
    for (auto& task : tasks) {
        asio::co_spawn(io, task(), [&](std::exception_ptr) {
            if (--running == 0) limit.cancel();
        });
    }
    // With no tasks, as in loop with 0 connections, no completion would cancel the timer.
    if (tasks.empty()) limit.cancel();
    io.run();
    return !timedOut;
}

// Turns the mode into coroutines, runs them on one thread and reports. The result is the exit
// status: 0 when all went well, 1 after an error or a timeout, 2 for an unknown mode.
int runMode(const Settings& settings)
{
    // Declared first to be destroyed last: the sockets in held still need it when they close.
    asio::io_context io(1);
    Tally tally;
    Queue queue;
    std::vector<Socket> held;
    std::vector<std::function<Task<void>()>> tasks;
    const auto& s = settings;
    const std::string& mode = settings.mode;
    if (mode == "download" || mode == "upload") {
        // The lambda is no coroutine itself; it calls one with references that stay valid
        // throughout runMode. The coroutine therefore does not depend on the closure, which is
        // gone once runAll has returned.
        tasks.push_back([&] { return mode == "upload" ? upload(s, tally) : download(s, tally); });
    } else if (mode == "setup" || mode == "hold") {
        queue.total = mode == "setup" ? s.requests : s.connections;
        // At least one worker, so that a concurrency of 0 still makes progress. Surplus workers
        // find the queue empty and end.
        for (int i = 0; i < std::max(1, s.concurrency); ++i) {
            if (mode == "setup") tasks.push_back([&] { return setupWorker(s, tally, queue); });
            else tasks.push_back([&] { return holdWorker(s, tally, queue, held); });
        }
        held.reserve(static_cast<std::size_t>(queue.total));
    } else if (mode == "loop") {
        // One moment for all workers, fixed before they connect, so the time spent dialling comes
        // out of -seconds.
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
        for (int i = 0; i < s.connections; ++i) tasks.push_back([&, end] { return loopWorker(s, tally, end); });
    } else {
        tunnel::printErr("bench-load: unknown mode " + mode + " (download, upload, setup, hold, loop)\n");
        return 2;
    }

    const bool finished = runAll(io, s.timeout, std::move(tasks));
    const double seconds = secondsSince(tally.start);
    JsonLine line = tallyJson(s, tally, seconds);
    // A megabyte is 1e6 bytes here: 1073741824 bytes in 2 seconds give 536.871. The time includes
    // connecting, and a failed transfer reports 0.
    if (mode == "download" || mode == "upload")
        line.count("bytes", static_cast<long long>(s.bytes))
            .number("mb_per_s", tally.done ? static_cast<double>(s.bytes) / 1e6 / seconds : 0.0);
    if (mode == "hold") line.count("held", static_cast<long long>(held.size()));
    // Every completed answer was checked; the runner reads this as the
    // proof that the bytes it measured were the right ones.
    line.raw("checked", "true");
    line.raw("timed_out", finished ? "false" : "true");
    line.print();

    // After a timeout there is no wait for release; the sockets in held are closed by their
    // destructors on return.
    if (mode == "hold" && finished) {
        awaitRelease(s.seconds);
        const auto start = Clock::now();
        for (auto& socket : held) {
            std::error_code ignored;
            socket.close(ignored);
        }
        JsonLine()
            .string("mode", "released")
            .count("closed", static_cast<long long>(held.size()))
            .number("seconds", secondsSince(start))
            .print();
    }
    return finished && tally.errors == 0 ? 0 : 1;
}

std::vector<tunnel::OptionDefinition> loadOptions()
{
    return {
        {"bytes", "1073741824", "download, upload: body size in bytes"},
        {"concurrency", "32", "setup, hold: connections being opened at once"},
        {"connect", "", "Address to connect to, numeric host and port (127.0.0.1:8080)"},
        {"connections", "4", "hold: connections to hold; loop: persistent connections"},
        {"host", "localhost", "Host header"},
        {"requests", "5000", "setup: number of requests"},
        {"seconds", "5", "loop: how long to run; hold: longest wait for the release line"},
        {"timeout", "120", "Abandon the run after this many seconds"},
    };
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = tunnel::parseOptions(argc > 0 ? argv[0] : "bench-load", args, loadOptions());
    for (const auto& piece : options.errorWrites) tunnel::printErr(piece);
    if (options.exitStatus) return *options.exitStatus;

    Settings settings;
    auto& values = options.values;
    const auto count = [&](const char* name) { return parseCount(values[name]); };
    const auto requests = count("requests"), concurrency = count("concurrency"), connections = count("connections");
    const auto bytes = count("bytes");
    char* end = nullptr;
    settings.seconds = std::strtod(values["seconds"].c_str(), &end);
    settings.timeout = std::strtod(values["timeout"].c_str(), &end);
    // Everything is tested before an optional is read below. The mode must be the one positional
    // argument; whether its name is known is decided in runMode.
    if (options.positional.size() != 1 || !parseEndpoint(values["connect"], settings.target) || !requests ||
        !concurrency || !connections || !bytes || settings.seconds <= 0 || settings.timeout <= 0) {
        tunnel::printErr("usage: bench-load -connect HOST:PORT [options] MODE; see -help\n");
        return 2;
    }
    settings.mode = options.positional.front();
    settings.host = values["host"];
    settings.bytes = *bytes;
    settings.requests = static_cast<int>(*requests);
    settings.concurrency = static_cast<int>(*concurrency);
    settings.connections = static_cast<int>(*connections);
    return runMode(settings);
}
