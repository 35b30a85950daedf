// The public ports: finds the tunnel named by each request's Host header,
// announces the connection on that tunnel's control connection, waits for
// the client's data connection and relays the request to it with the
// forwarded headers added; later requests for the same tunnel follow on
// that bridge, a request for anywhere else is routed anew once the
// bridge's answers are complete. Requests for the -domain itself get the
// approval page, which is where a client built for that domain sends its
// developer. Plain http and https (after its handshake) are served alike.
#pragma once

#include <memory>

#include "gateway/streams/connection.hpp"
#include "gateway/gateway.hpp"
#include "gateway/routing/public_route.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Plain http on the public port. With a certificate, the domain's own pages
// (and with -redirect-http its tunnels) are redirected to https.
Task<void> servePublicPort(std::unique_ptr<Connection> connection, Gateway& gateway);

// Request after request on a connection whose stream is ready (for https,
// after the handshake), until it ends.
Task<void> servePublic(std::unique_ptr<Connection> connection, Gateway& gateway, PublicVisit visit);

}  // namespace tunnel
