/*
 * Reads and writes sockets as coroutines that try a read first and wait when nothing has arrived.
 * readHead fills the caller's string until a head is whole, the caller cuts the head off, and
 * readBody uses up what is left there before it turns to the socket. The same string therefore has
 * to be carried from call to call on one connection, and prepare has to come before the first
 * read.
 */
#include "io.hpp"

#include <algorithm>
#include <memory>

#include "http.hpp"
#include "shared/connect.hpp"

namespace bench {

namespace {

using tunnel::useTuple;

char* scratch()
{
    thread_local std::unique_ptr<char[]> bytes(new char[ioChunkSize]);
    return bytes.get();
}

const char* filler()
{
    static const std::string bytes(ioChunkSize, 'x');
    return bytes.data();
}

// These codes mean that the read should be tried again, not that the connection failed. The end of
// the stream is not among them and reaches the caller as an error.
bool mustWait(const std::error_code& ec)
{
    return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

// Reads into the scratch buffer what has arrived, waiting until something
// has. The bytes are valid until the caller next suspends.
Task<std::error_code> readScratch(Socket& socket, std::size_t limit, std::size_t& got)
{
    for (;;) {
        std::error_code ec;
        got = socket.read_some(asio::buffer(scratch(), std::min(limit, ioChunkSize)), ec);
        if (!mustWait(ec)) co_return ec;
        auto [waitError] = co_await socket.async_wait(Socket::wait_read, useTuple);
        if (waitError) co_return waitError;
    }
}

}  // namespace

void prepare(Socket& socket)
{
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Without this, read_some would block the thread, and with it the other connections, instead
    // of reporting would_block.
    socket.non_blocking(true, ignored);
}

Task<std::error_code> readMore(Socket& socket, std::string& buffered)
{
    std::size_t got = 0;
    std::error_code ec = co_await readScratch(socket, ioChunkSize, got);
    if (!ec) buffered.append(scratch(), got);
    co_return ec;
}

Task<std::error_code> readHead(Socket& socket, std::string& buffered, std::size_t& length)
{
    for (;;) {
        // Looked for before the size is checked, since one read can bring a short head with more
        // than headLimit bytes of body behind it.
        if (auto found = headLength(buffered)) {
            length = *found;
            co_return std::error_code{};
        }
        if (buffered.size() > headLimit) co_return std::make_error_code(std::errc::message_size);
        if (auto ec = co_await readMore(socket, buffered)) co_return ec;
    }
}

Task<std::error_code> readBody(Socket& socket, std::string& buffered, std::uint64_t count, std::string& kept,
                               std::size_t keepLimit)
{
    const auto keep = [&](const char* bytes, std::size_t n) {
        if (kept.size() < keepLimit) kept.append(bytes, std::min(n, keepLimit - kept.size()));
    };
    // Noted now, because count shrinks below and would no longer equal untilEnd.
    const bool toEnd = count == untilEnd;
    // The minimum is taken in 64 bits because count may be untilEnd. With count 10 and 14 bytes
    // buffered, 10 are used and 4 stay for the next message.
    const std::size_t fromBuffer = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffered.size()));
    keep(buffered.data(), fromBuffer);
    buffered.erase(0, fromBuffer);
    count -= fromBuffer;
    while (count > 0) {
        std::size_t got = 0;
        std::error_code ec = co_await readScratch(socket, static_cast<std::size_t>(std::min<std::uint64_t>(count, ioChunkSize)), got);
        if (ec == asio::error::eof && toEnd) co_return std::error_code{};
        if (ec) co_return ec;
        keep(scratch(), got);
        count -= got;
    }
    co_return std::error_code{};
}

Task<std::error_code> writeFiller(Socket& socket, std::uint64_t count)
{
    while (count > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, ioChunkSize));
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(filler(), n), useTuple);
        if (ec) co_return ec;
        count -= n;
    }
    co_return std::error_code{};
}

bool parseEndpoint(const std::string& text, Endpoint& endpoint)
{
    const tunnel::HostPort split = tunnel::splitHostPort(text);
    if (!split.error.empty()) return false;
    std::error_code ec;
    const auto address = asio::ip::make_address(split.host, ec);
    const auto port = parseCount(split.port);
    // Tested before the cast, which would turn 65537 into port 1.
    if (ec || !port || *port > 65535) return false;
    endpoint = Endpoint(address, static_cast<unsigned short>(*port));
    return true;
}

}  // namespace bench
