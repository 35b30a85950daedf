#include "gateway/tls_hand_over.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <asio/ssl/error.hpp>

#include "gateway/public_side.hpp"
#include "gateway/read_deadline.hpp"

namespace tunnel {

namespace {

using namespace asio::experimental::awaitable_operators;

// How long the closing TLS alert may take before the connection is cut.
constexpr auto goodbyeTime = std::chrono::seconds(2);
constexpr std::size_t chunkSize = 16 * 1024;  // one TLS record

bool cleanEnd(const std::error_code& ec)
{
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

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
// close_notify, or a close) is passed on as a half-close.
Task<void> visitorToPublicSide(TlsStream& tls, Socket& plain)
{
    std::array<char, chunkSize> chunk;
    std::error_code ignored;
    for (;;) {
        auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk), useTuple);
        if (ec) {
            if (cleanEnd(ec)) plain.shutdown(Socket::shutdown_send, ignored);
            else plain.close(ignored);
            co_return;
        }
        auto [writeError, written] = co_await asio::async_write(plain, asio::buffer(chunk.data(), n), useTuple);
        if (writeError) co_return;
    }
}

// The public side's answer toward the visitor. Its end is the end of the
// exchange, so reading from the visitor stops too.
Task<void> publicSideToVisitor(Socket& plain, TlsStream& tls)
{
    std::array<char, chunkSize> chunk;
    for (;;) {
        auto [ec, n] = co_await plain.async_read_some(asio::buffer(chunk), useTuple);
        if (ec) break;
        auto [writeError, written] = co_await asio::async_write(tls, asio::buffer(chunk.data(), n), useTuple);
        if (writeError) break;
    }
    std::error_code ignored;
    tls.next_layer().cancel(ignored);
}

}  // namespace

Task<void> handOverTls(TlsStream& tls, Gateway& gateway)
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
        const Endpoint visitor = tls.next_layer().remote_endpoint(noAddress);
        std::optional<asio::ip::address> address;
        if (!noAddress) address = visitor.address();
        asio::co_spawn(ex, serveDecrypted(std::move(inner), gateway, address), asio::detached);
        co_await (visitorToPublicSide(tls, outer) && publicSideToVisitor(outer, tls));
        // The visitor learns that the answer is complete, not cut off.
        ReadDeadline deadline(tls.next_layer(), goodbyeTime);
        std::tie(ec) = co_await tls.async_shutdown(useTuple);
    }
    outer.close(ec);
    tls.next_layer().close(ec);
}

}  // namespace tunnel
