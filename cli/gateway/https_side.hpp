// The public https port: a TLS handshake within a deadline, with the
// context in use when the connection came (a reload meanwhile does not
// touch it), then the decrypted stream goes to the public side, which
// routes it as it routes plain http.
#pragma once

#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

Task<void> serveHttpsPort(Socket socket, Gateway& gateway);

}  // namespace tunnel
