// The public HTTP port: finds the tunnel named by each request's Host
// header, announces the connection on that tunnel's control connection,
// waits for the client's data connection and relays the request to it with
// the forwarded headers added; later requests for the same tunnel follow
// on that bridge, a request for anywhere else is routed anew once the
// bridge's answers are complete. Requests for the -domain itself get the
// approval page, which is where a client built for that domain sends its
// developer.
#pragma once

#include <optional>

#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Plain http on the public port. With a certificate, the domain's own pages
// (and with -redirect-http its tunnels) are redirected to https.
Task<void> servePublicPort(Socket socket, Gateway& gateway);

// A connection of the https port, decrypted (see tls_hand_over.hpp); the
// socket cannot tell the visitor's address, so it comes along.
Task<void> serveDecrypted(Socket socket, Gateway& gateway, std::optional<asio::ip::address> visitor);

}  // namespace tunnel
