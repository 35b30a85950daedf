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
// and its answer back, then request after request while each next head
// routes to `bridged` too (a tunnel here, or one on another node carried
// over a peer link), their answers in order, each framed: nothing
// the tunnel sends after an answer's end reaches the visitor. After a 101
// to an Upgrade, or a 2xx to CONNECT, all that follows either way. A
// visitor that finishes sending between requests is passed on as a
// half-close and the answers owed still flow.
//
// A head routed anywhere else waits until every answer owed here has
// ended; the data connection is then closed and that route returned for
// the caller to serve, the public connection still open. Otherwise both
// connections are ended on return and nothing is returned: after a
// complete exchange in order (an answer delimited by the tunnel's close
// ends the public connection too, and so does the answer to a request
// that said it was the visitor's last); after a failure either way (a visitor
// gone mid-body, a deadline, a reset, an answer cut or broken mid-body)
// with a reset, so neither peer takes a cut request or answer for a whole
// one. A body whose chunks break the framing is answered 400 first; an
// answer whose head is not valid or whose length cannot be told, 502.
Task<std::optional<Route>> relayPublic(Connection& publicSide, Connection& clientSide, TunnelRoute first,
                                       BridgeTarget bridged, Gateway& gateway, const PublicVisit& visit);

}  // namespace tunnel
