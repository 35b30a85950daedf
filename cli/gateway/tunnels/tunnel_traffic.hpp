// What a tunnel has relayed, for the admin listener's list.
#pragma once

#include <atomic>
#include <cstdint>

namespace tunnel {

// Held apart from the tunnel so that a relay can count on after the tunnel
// went offline without keeping it (and its connection) alive; counted from
// any thread.
struct TunnelTraffic {
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> bytes{0};  // both ways
};

}  // namespace tunnel
