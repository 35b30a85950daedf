// Joins a public connection with the tunnel client's data connection for
// as long as the visitor's requests are for that tunnel.
#pragma once

#include <memory>
#include <optional>

#include "gateway/public_route.hpp"
#include "gateway/registry.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Sends `first` (its head, then its body by its framing) toward the client
// and the client's bytes back, then request after request while each next
// head routes to `bridged` too; after an Upgrade or CONNECT, all that
// follows. A visitor that finishes sending is passed on as a half-close and
// the answer still flows.
//
// A head routed anywhere else ends the bridge's request direction with a
// half-close: the tunnel finishes its answers, the data connection is
// closed and that head is returned for the caller to route, the public
// connection still open. Otherwise both connections are closed on return
// and nothing is returned; a body whose chunks break the framing is
// answered 400 first.
Task<std::optional<RoutedHead>> relayPublic(Connection& publicSide, Connection& clientSide, TunnelRoute first,
                                            std::weak_ptr<Tunnel> bridged, Gateway& gateway, const PublicVisit& visit);

}  // namespace tunnel
