// This gateway as a node of a fleet whose names of online tunnels live in
// etcd: a name is one key under the fleet's prefix, created only if absent
// and attached to the node's lease, so that a node that stops renewing
// loses its names with its lease.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/fleet/etcd_calls.hpp"
#include "gateway/fleet/etcd_link.hpp"
#include "gateway/fleet/fleet_settings.hpp"
#include "gateway/tunnels/tunnel_traffic.hpp"

namespace tunnel {

// Where every node keeps the fleet's names.
inline constexpr std::string_view fleetPrefix = "/tarvelune-gateway";

// The refusal a registration gets while the node holds no lease.
inline constexpr std::string_view storeUnreachableText =
    "the gateway cannot reach its name store, so it cannot put tunnels online; try again later";

// A tunnel online on another node, as its name's key says.
struct Owner {
    std::string node;
    std::string peer;    // ADDRESS:PORT of the node's peer port
    std::string tunnel;  // the mark of the tunnel's own key
};

struct Fleet {
    Fleet(asio::any_io_executor loop, FleetSettings fleetSettings)
        : settings(std::move(fleetSettings)), link(std::move(loop), settings.endpoints)
    {
    }
    const FleetSettings settings;
    EtcdLink link;
    // The lease the node's names are attached to; 0 while it has none, when
    // registrations are refused. Read on every loop, changed on the link's.
    std::atomic<std::int64_t> lease{0};
    std::atomic<bool> leaving{false};  // revoking on the way out: no new lease
    // Until when the lease surely holds, on the steady clock (ticks since
    // its epoch): a whole TTL after the last grant or renewal was sent,
    // the moment the fence falls. Read on every loop, changed on the link's.
    std::atomic<std::chrono::steady_clock::rep> leaseHoldsUntil{0};
    // Names whose key could not be deleted when their tunnel ended: tried
    // again with each renewal, forgotten with the lease.
    std::mutex forgottenMutex;
    std::vector<KeyValue> forgotten;
    // Where tunnels online on other nodes are, as the store last said
    // (peer_owners.hpp): name to the owner its key names.
    std::mutex ownersMutex;
    std::unordered_map<std::string, Owner> owners;
    // Where other nodes' peer ports are, as the store last said: node to
    // ADDRESS:PORT. Under ownersMutex too.
    std::unordered_map<std::string, std::string> nodePeers;
    // What the bridges to tunnels on other nodes count into: those nodes
    // count each tunnel's traffic, this one only needs a place for it.
    const std::shared_ptr<TunnelTraffic> carried = std::make_shared<TunnelTraffic>();
};

// True while the node's lease surely holds. A tunnel online here serves a
// request only then: a node that wakes after its lease ran out (stopped,
// or starved of time) must not serve its old tunnels in the moment before
// its fence ends them, as another node may hold their names by then.
bool leaseHolds(const Fleet& fleet);
void leaseHoldsUntil(Fleet& fleet, std::chrono::steady_clock::time_point until);

// A key whose deletion the store did not answer, for the next renewal.
void rememberForgotten(Fleet& fleet, std::string key, std::string value);

// The keys remembered so far; the list is empty after.
std::vector<KeyValue> takeForgotten(Fleet& fleet);

// The key of a name online in the fleet.
std::string nameKey(std::string_view name);

// The key that says where a node's peer port is, attached to its lease:
// a data connection that reaches another node is passed on by it.
std::string nodeKey(std::string_view node);

// The value a tunnel's key holds: this node and a mark of the tunnel's
// own, so that only the tunnel that created the key deletes it.
std::string nameValue(const Fleet& fleet);

}  // namespace tunnel
