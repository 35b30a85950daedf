#include "gateway/https_side.hpp"

#include <chrono>
#include <tuple>

#include "gateway/address_limits.hpp"
#include "gateway/read_deadline.hpp"
#include "gateway/tls_hand_over.hpp"
#include "gateway/tls_reload.hpp"
#include "gateway/tls_socket.hpp"

namespace tunnel {

namespace {

// A visitor that connects must finish its handshake within this time; the
// request head then has its own limit.
constexpr auto handshakeTime = std::chrono::seconds(10);

}  // namespace

// A handshake under way is an unfinished head like any other: from its
// first byte until it completes it holds a share of its address (and of
// the whole gateway), so one address cannot keep the handshakes of all
// others waiting. Past the cap the connection is closed at once: before
// TLS there is no way to send a page that says why.
Task<void> serveHttpsPort(Socket socket, Gateway& gateway)
{
    // The session takes its own reference to the context in use now: a
    // reload replaces the state's pointer, not this connection's context.
    TlsSocket tls = tlsServerSocket(std::move(socket), *gateway.tls->context);
    std::error_code ec;
    if (!tls.ssl) ec = std::make_error_code(std::errc::not_enough_memory);
    {
        ReadDeadline deadline(tls.socket, handshakeTime);
        // Waiting for the first byte costs no share, as on the plain side.
        if (!ec) std::tie(ec) = co_await tls.socket.async_wait(Socket::wait_read, useTuple);
        UnfinishedSlot slot;
        if (!ec && !takeUnfinished(gateway.limits, peerKey(tls.socket), slot))
            ec = asio::error::connection_refused;
        if (!ec) ec = co_await acceptTls(tls);
    }
    if (ec) {
        tls.socket.close(ec);
        co_return;
    }
    co_await handOverTls(tls, gateway);
}

}  // namespace tunnel
