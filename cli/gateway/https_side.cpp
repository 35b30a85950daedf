#include "gateway/https_side.hpp"

#include <chrono>
#include <tuple>

#include "gateway/read_deadline.hpp"
#include "gateway/tls_hand_over.hpp"
#include "gateway/tls_reload.hpp"

namespace tunnel {

namespace {

// A visitor that connects must finish its handshake within this time; the
// request head then has its own limit.
constexpr auto handshakeTime = std::chrono::seconds(10);

}  // namespace

Task<void> serveHttpsPort(Socket socket, Gateway& gateway)
{
    // Held for the connection's whole life: a reload replaces the state's
    // pointer, not this connection's context.
    const std::shared_ptr<TlsContext> context = gateway.tls->context;
    TlsStream stream(std::move(socket), *context);
    std::error_code ec;
    {
        ReadDeadline deadline(stream.next_layer(), handshakeTime);
        std::tie(ec) = co_await stream.async_handshake(TlsStream::server, useTuple);
    }
    if (ec) {
        stream.next_layer().close(ec);
        co_return;
    }
    co_await handOverTls(stream, gateway);
}

}  // namespace tunnel
