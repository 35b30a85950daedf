// The public https port: a TLS handshake with the context in use when the
// connection came (a reload meanwhile does not touch it), then the public
// side serves the TLS stream as it serves plain http.
#pragma once

#include <memory>

#include "gateway/streams/connection.hpp"
#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

Task<void> serveHttpsPort(std::unique_ptr<Connection> connection, Gateway& gateway);

}  // namespace tunnel
