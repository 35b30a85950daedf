// The public HTTP port: finds the tunnel named by a request's Host header,
// announces the connection on that tunnel's control connection, waits for
// the client's data connection and relays the request to it unchanged.
// Requests for the -domain itself get the approval page, which is where a
// client built for that domain sends its developer.
#pragma once

#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Plain http on the public port. With a certificate, the domain's own pages
// (and with -redirect-http its tunnels) are redirected to https.
Task<void> servePublicPort(Socket socket, Gateway& gateway);

// A connection of the https port, decrypted (see tls_hand_over.hpp).
Task<void> serveDecrypted(Socket socket, Gateway& gateway);

}  // namespace tunnel
