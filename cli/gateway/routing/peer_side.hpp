// The peer port of a node of a fleet: where the other nodes bring the
// visitors of tunnels online here. A connection must first prove it knows
// the fleet's secret; a stranger's is closed. A proven one names the
// tunnel its visitor asked for and is then served as a public connection
// that came through a trusted proxy: the node in front ended the
// visitor's TLS and names the visitor and the scheme in the forwarded
// headers. Or it brings a tunnel client's data connection for a
// connection this node announced, which then joins its visitor here.
#pragma once

#include <memory>

#include "gateway/gateway.hpp"
#include "gateway/streams/connection.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

Task<void> servePeerPort(std::unique_ptr<Connection> connection, Gateway& gateway);

}  // namespace tunnel
