// The names' calls on a node of a fleet: a name goes online only once its
// key is created in the fleet's store, and its key is deleted when it goes
// offline. The names' lock is never held across a call to the store: the
// check is made under the lock, the store asked, and the change finished
// under the lock again, looking once more at what may have changed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "gateway/fleet/fleet.hpp"
#include "gateway/tunnels/tunnel_names.hpp"

namespace tunnel {

Task<Claim> claimInFleet(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName, std::string why,
                         const TokenSet& tokens);

// The approve verdict: the tunnel that waited goes online if its name's
// key can be created, and is refused with the reason otherwise.
Task<Settled> approveInFleet(TunnelNames& names, std::string id);

Task<bool> releaseInFleet(TunnelNames& names, std::shared_ptr<Tunnel> tunnel);

// The tunnel online here under `name` whose key holds the mark `mark`:
// another node read that key and sends its visitors here.
Task<std::shared_ptr<Tunnel>> findMarked(TunnelNames& names, std::string name, std::string mark);

// Deletes a name's key if it still holds `value`; a key the store did not
// answer for is tried again with the lease's next renewal.
Task<void> forgetKey(Fleet& fleet, std::string key, std::string value);

// The node lost its lease, and with it its names' keys: every tunnel
// online ends (its control connection closes) rather than keep a name
// another node may now be given. How many ended.
Task<std::size_t> endAllTunnels(TunnelNames& names);

}  // namespace tunnel
