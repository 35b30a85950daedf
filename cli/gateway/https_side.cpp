#include "gateway/https_side.hpp"

#include <chrono>
#include <tuple>

#include "gateway/address_limits.hpp"
#include "gateway/read_deadline.hpp"
#include "gateway/tls_hand_over.hpp"
#include "gateway/tls_reload.hpp"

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
    // Held for the connection's whole life: a reload replaces the state's
    // pointer, not this connection's context.
    const std::shared_ptr<TlsContext> context = gateway.tls->context;
    TlsStream stream(std::move(socket), *context);
    std::error_code ec;
    {
        ReadDeadline deadline(stream.next_layer(), handshakeTime);
        // Waiting for the first byte costs no share, as on the plain side.
        std::tie(ec) = co_await stream.next_layer().async_wait(Socket::wait_read, useTuple);
        UnfinishedSlot slot;
        if (!ec && !takeUnfinished(gateway.limits, peerKey(stream.next_layer()), slot))
            ec = asio::error::connection_refused;
        if (!ec) std::tie(ec) = co_await stream.async_handshake(TlsStream::server, useTuple);
    }
    if (ec) {
        stream.next_layer().close(ec);
        co_return;
    }
    co_await handOverTls(stream, gateway);
}

}  // namespace tunnel
