/*
 * Copies the registry's online tunnels, with their traffic counts, into plain values sorted by
 * name, so a reader can use the result after the names' lock is released.
 */
#include "gateway/tunnels/online_tunnels.hpp"

#include <algorithm>

namespace tunnel {

TunnelsSnapshot onlineTunnelsSnapshot(const Registry& registry)
{
    TunnelsSnapshot out;
    for (const auto& [name, tunnel] : registry.tunnels) {
        if (!tunnel->online) continue;
        const TunnelTraffic& traffic = *tunnel->traffic;
        out.online.push_back(OnlineTunnel{name, tunnel->since, traffic.requests.load(std::memory_order_relaxed),
                                          traffic.bytes.load(std::memory_order_relaxed), tunnel->clientAddress});
    }
    // The map keeps no order of its own; its keys are unique, so no tie is left for the sort to
    // settle.
    std::sort(out.online.begin(), out.online.end(),
              [](const OnlineTunnel& a, const OnlineTunnel& b) { return a.name < b.name; });
    out.waitingForApproval = registry.sessions.size();
    return out;
}

}  // namespace tunnel
