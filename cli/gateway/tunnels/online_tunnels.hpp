// What the admin listener shows of the registry: the tunnels online, and
// how many registrations wait for approval, as plain values. Taken under the
// names' lock only, in listOnline (tunnel_names.hpp), which is how
// everything else asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "gateway/tunnels/registry.hpp"

namespace tunnel {

struct OnlineTunnel {
    std::string name;
    std::time_t since = 0;
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;  // both ways
    std::string clientAddress;
};

struct TunnelsSnapshot {
    std::vector<OnlineTunnel> online;  // by name
    std::size_t waitingForApproval = 0;
};

// Under the names' lock.
TunnelsSnapshot onlineTunnelsSnapshot(const Registry& registry);

}  // namespace tunnel
