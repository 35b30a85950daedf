#include "shared/relay.hpp"
#include "shared/stream.hpp"

#include <memory>
#include <vector>

namespace tunnel {

namespace {

// One pool per thread: each io_context runs on one thread, so the relay
// path takes no lock.
std::vector<BorrowedChunk::Storage>& chunkPool()
{
    thread_local std::vector<BorrowedChunk::Storage> pool;
    return pool;
}

// Bytes moved: the watchdog's wait starts again, and an answer owed has
// begun.
void moved(RelayClock& clock)
{
    clock.lastMoved = std::chrono::steady_clock::now();
    clock.answerOwed = false;
}

}  // namespace

BorrowedChunk::BorrowedChunk()
{
    auto& pool = chunkPool();
    if (pool.empty()) {
        storage.reset(new char[copyChunkSize]);
    } else {
        storage = std::move(pool.back());
        pool.pop_back();
    }
}

BorrowedChunk::~BorrowedChunk()
{
    auto& pool = chunkPool();
    if (storage && pool.size() < pooledChunksKept) pool.push_back(std::move(storage));
}

Task<std::error_code> relayLineAndHeld(std::string_view line, LineReader& from, Stream& to,
                                       std::chrono::milliseconds writeLimit)
{
    std::error_code ec;
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(line), asio::buffer(heldBytes(from))};
    if (asio::buffer_size(pieces) > 0) ec = co_await writeAll(to, pieces, writeLimit);
    releaseBuffer(from);
    co_return ec;
}

void tallyBytes(const ByteTallies& tallies, std::size_t bytes)
{
    for (auto* tally : tallies)
        if (tally && bytes > 0) tally->fetch_add(bytes, std::memory_order_relaxed);
}

// One frame for the whole copy, whether spawned as a task of its own or
// awaited by the task that started the relay.
Task<std::error_code> copyStream(LineReader& from, Stream& to, bool halfClose, CopyTask task)
{
    if (task.clock && !heldBytes(from).empty()) moved(*task.clock);
    tallyBytes(task.tallies, heldBytes(from).size());
    std::error_code ec = co_await relayLineAndHeld({}, from, to, task.writeLimit);
    Stream& source = *from.stream;
    // After a short read the source is most likely drained: wait for it
    // instead of asking again. While chunks come back full, keep reading.
    bool drained = false;
    while (!ec) {
        // Plain streams wait and write without a coroutine of their own:
        // this loop runs per chunk, and a frame per call costs the client
        // about a tenth of its CPU per kept-alive request.
        if (drained && source.tls) ec = co_await awaitReadable(source);
        else if (drained) std::tie(ec) = co_await source.socket.async_wait(Socket::wait_read, useTuple);
        if (ec) break;
        BorrowedChunk chunk;
        const std::size_t n = readNow(source, chunk.data(), copyChunkSize, ec);
        if (ec == asio::error::would_block) {
            ec.clear();
            drained = true;
            continue;
        }
        if (ec) {
            if (ec == asio::error::eof && halfClose) shutDownSending(to);
            break;
        }
        drained = n < copyChunkSize;
        if (task.clock) moved(*task.clock);
        tallyBytes(task.tallies, n);
        const std::size_t sent = writeNow(to, asio::buffer(chunk.data(), n), ec);
        if (!ec && sent < n) ec = co_await writeAll(to, asio::buffer(chunk.data() + sent, n - sent), task.writeLimit);
    }
    if (task.closeOnError && !endedCleanly(CopyEnd{ec, task.task})) {
        closeStream(source);
        closeStream(to);
    }
    if (task.results) putResult(*task.results, CopyEnd{ec, task.task});
    co_return ec;
}

CopyResults::CopyResults(const asio::any_io_executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}

void putResult(CopyResults& results, CopyEnd end)
{
    results.ends[static_cast<std::size_t>(results.count++ % 2)] = end;
    results.wake.cancel();
}

namespace {

CopyEnd takeResultNow(CopyResults& results)
{
    --results.running;
    return results.ends[static_cast<std::size_t>(results.taken++ % 2)];
}

}  // namespace

void startCopy(CopyResults& results, LineReader& from, Stream& to, bool halfClose, CopyTask task)
{
    ++results.running;
    task.results = &results;
    asio::co_spawn(results.wake.get_executor(), copyStream(from, to, halfClose, task), asio::detached);
}

Task<CopyEnd> awaitRelayEnd(CopyResults& results, int askingTask)
{
    CopyEnd end;
    while (results.running > 0) {
        while (results.taken == results.count) co_await results.wake.async_wait(useTuple);
        end = takeResultNow(results);
        if (!(end.task == askingTask && endedCleanly(end))) co_return end;
    }
    co_return end;
}

Task<void> awaitCopies(CopyResults& results)
{
    while (results.running > 0) {
        while (results.taken == results.count) co_await results.wake.async_wait(useTuple);
        takeResultNow(results);
    }
}

Task<void> endRelay(CopyResults& results, Stream& first, Stream& second)
{
    closeStream(first);
    closeStream(second);
    co_await awaitCopies(results);
}

bool endedCleanly(const CopyEnd& end) { return end.ec == asio::error::eof; }

std::size_t pooledChunkCount() { return chunkPool().size(); }

}  // namespace tunnel
