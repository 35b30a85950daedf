// The lease a node's names are attached to: granted when the store first
// answers, renewed every third of its TTL. A node that goes a whole TTL
// without a renewal ends its tunnels before the store hands their names to
// another node (fencing), and refuses registrations until it has a lease
// again. A node that drains revokes its lease, so its names are free at
// once.
#pragma once

#include "gateway/tunnels/tunnel_names.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// On the fleet's link loop; `names.fleet` is set.
void keepNodeLease(TunnelNames& names);

struct Fleet;  // fleet.hpp

// Stops renewing the lease and revokes it; on the fleet's link loop.
Task<void> leaveFleet(Fleet& fleet);

}  // namespace tunnel
