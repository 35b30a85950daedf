// Which node holds a tunnel that is not online here: its name's key in
// the fleet's store says. What the store said is kept, so that a visitor's
// request costs no round trip to the store in the steady state; an entry
// is dropped when the node it names says the tunnel is gone or cannot be
// reached, and the store is asked again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/fleet/fleet.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// The owner a key's value names; nothing when it is not a value a node
// writes.
std::optional<Owner> parseOwner(std::string_view value);

enum class OwnerFound { elsewhere, nowhere, storeUnreachable };

struct OwnerLookup {
    OwnerFound found = OwnerFound::nowhere;
    Owner owner;  // when elsewhere
};

// Where the tunnel `name` is online, if on another node that other nodes
// can reach. A key this node wrote is not an owner elsewhere: the tunnel is
// going online or offline here.
Task<OwnerLookup> findOwner(Fleet& fleet, std::string name);

// Where node `node`'s peer port is; nothing when the store does not know
// the node (it is gone, or has no peer port) or does not answer.
Task<std::optional<std::string>> findNodePeer(Fleet& fleet, std::string node);

// Forgets where `node`'s peer port was: it did not answer there.
void forgetNodePeer(Fleet& fleet, const std::string& node);

// Forgets what was kept for `name`, if it still is `owner`.
void forgetOwner(Fleet& fleet, const std::string& name, const Owner& owner);

}  // namespace tunnel
