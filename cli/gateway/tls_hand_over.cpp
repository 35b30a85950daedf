#include "gateway/tls_hand_over.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "gateway/public_side.hpp"
#include "gateway/read_deadline.hpp"
#include "shared/relay.hpp"
#include "shared/sockets.hpp"

namespace tunnel {

namespace {

using namespace asio::experimental::awaitable_operators;

// How long the closing TLS alert may take before the connection is cut.
constexpr auto goodbyeTime = std::chrono::seconds(2);

// One end of an AF_UNIX socket pair in a TCP socket object: reads, writes,
// shutdown and close are the same calls; addresses and TCP options are
// never asked of it.
std::error_code adopt(Socket& socket, int fd)
{
#ifdef SO_NOSIGPIPE
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    std::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// The visitor's bytes toward the public side. The visitor's end (its
// close_notify, or a close) is passed on as a half-close. Neither
// direction holds a buffer while it waits: a chunk is borrowed per read.
Task<void> visitorToPublicSide(TlsSocket& tls, Socket& plain)
{
    std::error_code ignored;
    for (;;) {
        const std::error_code ec = co_await awaitTlsInput(tls);
        if (ec) break;
        BorrowedChunk chunk;
        const TlsRead read = readTlsNow(tls, chunk.data(), copyChunkSize);
        if (read.ec == asio::error::eof) {
            plain.shutdown(Socket::shutdown_send, ignored);
            co_return;
        }
        if (read.ec) break;
        auto [writeError, written] = co_await asio::async_write(plain, asio::buffer(chunk.data(), read.size), useTuple);
        if (writeError) co_return;
    }
    plain.close(ignored);
}

// The public side's answer toward the visitor. Its end is the end of the
// exchange, so reading from the visitor stops too.
Task<void> publicSideToVisitor(Socket& plain, TlsSocket& tls)
{
    // As the relay's copy does: after a short read the pair is most likely
    // drained, so wait; while chunks come back full, keep reading.
    bool drained = true;
    for (;;) {
        if (drained) {
            auto [waitError] = co_await plain.async_wait(Socket::wait_read, useTuple);
            if (waitError) break;
        }
        BorrowedChunk chunk;
        std::error_code ec;
        const std::size_t n = receiveNow(plain, chunk.data(), copyChunkSize, ec);
        drained = ec == asio::error::would_block || n < copyChunkSize;
        if (ec == asio::error::would_block) continue;
        if (ec) break;
        ec = co_await writeTls(tls, asio::buffer(chunk.data(), n));
        if (ec) break;
    }
    std::error_code ignored;
    tls.socket.cancel(ignored);
}

}  // namespace

Task<void> handOverTls(TlsSocket& tls, Gateway& gateway)
{
    auto ex = co_await asio::this_coro::executor;
    std::error_code ec;
    int fds[2];
    Socket inner(ex);
    Socket outer(ex);
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        ec = adopt(inner, fds[0]);
        const std::error_code outerError = adopt(outer, fds[1]);
        if (!ec) ec = outerError;
    } else {
        ec = std::error_code(errno, std::generic_category());
    }
    if (!ec) {
        std::error_code noAddress;
        const Endpoint visitor = tls.socket.remote_endpoint(noAddress);
        std::optional<asio::ip::address> address;
        if (!noAddress) address = visitor.address();
        asio::co_spawn(ex, serveDecrypted(std::move(inner), gateway, address), asio::detached);
        co_await (visitorToPublicSide(tls, outer) && publicSideToVisitor(outer, tls));
        // The visitor learns that the answer is complete, not cut off.
        ReadDeadline deadline(tls.socket, goodbyeTime);
        co_await shutDownTls(tls);
    }
    outer.close(ec);
    tls.socket.close(ec);
}

}  // namespace tunnel
