#include "shared/line_reader.hpp"

#include <algorithm>
#include <cstring>
#include <vector>


namespace tunnel {

namespace {

// Buffers of readers that have handed on their bytes, kept for the next
// connection: a bridge would otherwise allocate two per request.
constexpr std::size_t pooledBuffersKept = 64;

std::vector<std::unique_ptr<char[]>>& bufferPool()
{
    thread_local std::vector<std::unique_ptr<char[]>> pool;
    return pool;
}

std::unique_ptr<char[]> takeBuffer()
{
    auto& pool = bufferPool();
    if (pool.empty()) return std::unique_ptr<char[]>(new char[lineReaderBufferSize]);
    auto buffer = std::move(pool.back());
    pool.pop_back();
    return buffer;
}

// Moves bytes from the buffer into `line`, up to and including a line feed
// or until `limit` is reached. True when the line is finished.
bool takeBuffered(LineReader& reader, std::string& line, std::size_t limit)
{
    const char* start = reader.buffer.get() + reader.begin;
    std::size_t available = std::min(reader.end - reader.begin, limit - line.size());
    const void* lf = std::memchr(start, '\n', available);
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : available;
    line.append(start, take);
    reader.begin += take;
    if (reader.begin == reader.end) reader.begin = reader.end = 0;
    return lf != nullptr || line.size() >= limit;
}

}  // namespace

Task<LineRead> readLine(LineReader& reader, std::size_t limit)
{
    LineRead result;
    if (!reader.buffer) reader.buffer = takeBuffer();
    for (;;) {
        if (reader.end > reader.begin && takeBuffered(reader, result.line, limit)) {
            result.complete = !result.line.empty() && result.line.back() == '\n';
            co_return result;
        }
        const std::error_code ec = co_await fillReader(reader, FillWait::readFirst);
        if (ec) {
            result.ec = ec;
            result.line.clear();
            co_return result;
        }
    }
}

std::string_view heldBytes(const LineReader& reader)
{
    if (!reader.buffer) return {};
    return {reader.buffer.get() + reader.begin, reader.end - reader.begin};
}

void releaseBuffer(LineReader& reader)
{
    auto& pool = bufferPool();
    if (reader.buffer && pool.size() < pooledBuffersKept) pool.push_back(std::move(reader.buffer));
    reader.buffer.reset();
    reader.begin = reader.end = 0;
}

Task<std::error_code> fillReader(LineReader& reader, FillWait wait)
{
    if (reader.end > reader.begin) co_return std::error_code{};
    std::error_code ec;
    for (;;) {
        // A reader that waits holds no buffer: thousands of idle
        // keep-alive connections wait here.
        if (wait == FillWait::waitFirst) {
            releaseBuffer(reader);
            ec = co_await awaitReadable(*reader.stream);
        }
        if (ec) break;
        if (!reader.buffer) reader.buffer = takeBuffer();
        const std::size_t n = readNow(*reader.stream, reader.buffer.get(), lineReaderBufferSize, ec);
        if (ec != asio::error::would_block) {
            reader.begin = 0;
            reader.end = n;
            break;
        }
        wait = FillWait::waitFirst;
        ec.clear();
    }
    co_return ec;
}

void consumeHeld(LineReader& reader, std::size_t count)
{
    reader.begin += std::min(count, reader.end - reader.begin);
    if (reader.begin == reader.end) releaseBuffer(reader);
}

}  // namespace tunnel
