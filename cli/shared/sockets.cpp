/*
 * Tunes TCP sockets, closes them and reads from them without waiting. Options and close drop their
 * errors, while a read reports its outcome through `ec`.
 */
#include "shared/sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tunnel {

void setConnectionOptions(Socket& socket)
{
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    // A silent peer is given up after about 15 + 9 × 15 = 150 seconds. A system that lacks one of
    // these options keeps its own default for it.
    const int idle = 15, interval = 15, probes = 9;
#if defined(__APPLE__)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#elif defined(TCP_KEEPIDLE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
#if defined(TCP_KEEPINTVL)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#if defined(TCP_KEEPCNT)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
    (void)fd, (void)idle, (void)interval, (void)probes;
}

void closeQuietly(Socket& socket)
{
    std::error_code ignored;
    socket.close(ignored);
}

std::size_t receiveNow(Socket& source, char* into, std::size_t size, std::error_code& ec)
{
    for (;;) {
        // MSG_DONTWAIT covers this one call, so the descriptor's own mode does not matter. `size`
        // must be above zero: a zero-byte request also returns 0, which is read below as the end.
        const auto n = ::recv(source.native_handle(), into, size, MSG_DONTWAIT);
        if (n > 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = asio::error::eof;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ec = asio::error::would_block;
        } else {
            ec = std::error_code(errno, asio::error::get_system_category());
        }
        return 0;
    }
}

}  // namespace tunnel
