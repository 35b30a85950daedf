// What -etcd, -node, -peer, -fleet-secret-file and -lease-ttl set: without endpoints the
// gateway is a fleet of one, with its names in memory only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "gateway/fleet/etcd_endpoint.hpp"

namespace tunnel {

struct FleetSettings {
    std::vector<EtcdEndpoint> endpoints;  // empty: no fleet
    std::string node;                     // unique in the fleet
    std::string peer;                     // ADDRESS:PORT where the other nodes reach this one
    std::string secret;                   // what a node proves it knows to another's peer port; empty: none
    std::chrono::seconds leaseTtl{10};
};

// A lease shorter than this would need renewals too close together for a
// store on a loaded machine.
inline constexpr std::chrono::seconds minLeaseTtl{2};
inline constexpr std::chrono::seconds maxLeaseTtl{3600};

// A shorter fleet secret could be guessed; `openssl rand -hex 32` makes a
// good one.
inline constexpr std::size_t minFleetSecretLength = 32;

}  // namespace tunnel
