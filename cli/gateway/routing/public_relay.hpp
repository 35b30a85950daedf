// Joins a public connection with the tunnel client's data connection for
// as long as the visitor's requests are for that tunnel.
#pragma once

#include <memory>
#include <optional>

#include "gateway/streams/connection.hpp"
#include "gateway/routing/public_route.hpp"
#include "gateway/tunnels/registry.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Sends `first` (its head, then its body by its framing) toward the client
// and the client's bytes back, then request after request while each next
// head routes to `bridged` too; after an Upgrade or CONNECT, all that
// follows. A visitor that finishes sending between requests is passed on
// as a half-close and the answer still flows.
//
// A head routed anywhere else ends the bridge's request direction with a
// half-close: the tunnel finishes its answers, the data connection is
// closed and that route is returned for the caller to serve, the public
// connection still open. Otherwise both connections are ended on return
// and nothing is returned: after a complete exchange in order; after a
// failure either way (a visitor gone mid-body, a deadline, a reset) with
// a reset, so neither peer takes a cut request or answer for a whole one;
// a body whose chunks break the framing is answered 400 first.
Task<std::optional<Route>> relayPublic(Connection& publicSide, Connection& clientSide, TunnelRoute first,
                                       std::weak_ptr<Tunnel> bridged, Gateway& gateway, const PublicVisit& visit);

}  // namespace tunnel
