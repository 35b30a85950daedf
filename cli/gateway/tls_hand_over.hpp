// Hands a connection whose TLS handshake is done to the public side.
//
// The public side reads and writes a plain socket, so the decrypted bytes
// reach it through a local socket pair, copied both ways here. Once the
// public side takes any stream, this becomes a direct call with the TLS
// connection and the socket pair goes away; the public side's behaviour
// over https stays what it is now.
#pragma once

#include "gateway/gateway.hpp"
#include "gateway/tls_socket.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Returns once the exchange is over and the TLS connection is closed.
Task<void> handOverTls(TlsSocket& tls, Gateway& gateway);

}  // namespace tunnel
