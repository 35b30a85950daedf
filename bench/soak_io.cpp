/*
 * Moves seeded bodies through a socket in pieces, so that a body of any length needs little
 * memory. The sender makes each piece from the seed and its offset; the receiver feeds what
 * arrives to a digest.
 */
#include "soak_io.hpp"

#include <algorithm>
#include <vector>

namespace bench {

using tunnel::useTuple;

// Each body fills a buffer of its own: a shared one could be refilled by
// another connection while this one's write waits.
Task<std::error_code> writePattern(Socket& socket, std::uint64_t seed, std::uint64_t end, std::uint64_t from)
{
    if (from >= end) co_return std::error_code{};
    // A range of 150000 bytes goes out as 65536, 65536 and 18928.
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(end - from, 64 * 1024)));
    for (std::uint64_t offset = from; offset < end;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - offset));
        fillPattern(seed, offset, chunk.data(), n);
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n), useTuple);
        if (ec) co_return ec;
        offset += n;
    }
    co_return std::error_code{};
}

Task<std::error_code> digestBody(Socket& socket, std::string& buffered, std::uint64_t count, Digest& digest)
{
    for (;;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffered.size()));
        digest.add(buffered.data(), n);
        buffered.erase(0, n);
        count -= n;
        // Tested before reading, so that an empty body, or one already buffered whole, ends
        // without waiting on the socket.
        if (count == 0) co_return std::error_code{};
        if (auto ec = co_await readMore(socket, buffered)) co_return ec;
    }
}

}  // namespace bench
