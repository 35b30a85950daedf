#include "shared/relay.hpp"

#include <memory>
#include <vector>

namespace tunnel {

namespace {

using ChunkStorage = std::unique_ptr<char[]>;

// One pool per thread: each io_context runs on one thread, so the relay
// path takes no lock.
std::vector<ChunkStorage>& chunkPool()
{
    thread_local std::vector<ChunkStorage> pool;
    return pool;
}

// A chunk borrowed for one read and its complete write; goes back to the
// pool however the copy ends, even if its coroutine is destroyed mid-write.
struct BorrowedChunk {
    ChunkStorage storage;

    BorrowedChunk()
    {
        auto& pool = chunkPool();
        if (pool.empty()) {
            storage.reset(new char[copyChunkSize]);
        } else {
            storage = std::move(pool.back());
            pool.pop_back();
        }
    }
    ~BorrowedChunk()
    {
        auto& pool = chunkPool();
        if (storage && pool.size() < pooledChunksKept) pool.push_back(std::move(storage));
    }
    BorrowedChunk(const BorrowedChunk&) = delete;
    BorrowedChunk& operator=(const BorrowedChunk&) = delete;
    char* data() { return storage.get(); }
};

Task<std::error_code> relayHeld(LineReader& from, Socket& to)
{
    std::error_code ec;
    std::string_view held = heldBytes(from);
    if (!held.empty()) std::tie(ec, std::ignore) = co_await asio::async_write(to, asio::buffer(held), useTuple);
    releaseBuffer(from);
    co_return ec;
}

}  // namespace

Task<std::error_code> copyStream(LineReader& from, Socket& to, bool halfClose)
{
    if (auto ec = co_await relayHeld(from, to)) co_return ec;
    Socket& source = *from.socket;
    std::error_code ec;
    source.non_blocking(true, ec);
    if (ec) co_return ec;
    for (;;) {
        // Read first: while bytes keep coming no wait is needed, and an
        // empty socket gives its chunk back before waiting.
        std::size_t n;
        {
            BorrowedChunk chunk;
            n = source.read_some(asio::buffer(chunk.data(), copyChunkSize), ec);
            if (!ec) {
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(to, asio::buffer(chunk.data(), n), useTuple);
                if (ec) co_return ec;
                continue;
            }
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
            std::tie(ec) = co_await source.async_wait(Socket::wait_read, useTuple);
            if (ec) co_return ec;
            continue;
        }
        if (ec == asio::error::eof && halfClose) {
            std::error_code ignored;
            to.shutdown(Socket::shutdown_send, ignored);
        }
        co_return ec;
    }
}

Task<void> copyTask(LineReader& from, Socket& to, bool halfClose, CopyResults& results, int task)
{
    std::error_code ec = co_await copyStream(from, to, halfClose);
    results.try_send(std::error_code{}, CopyEnd{ec, task});
}

bool endedCleanly(const CopyEnd& end) { return end.ec == asio::error::eof; }

std::size_t pooledChunkCount() { return chunkPool().size(); }

}  // namespace tunnel
