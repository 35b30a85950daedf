/*
 * Keeps weak references to an owner's bridges and resets them when the owner ends. The lock covers
 * only the list and the ended flag; the streams are touched in a task posted to each bridge's
 * loop.
 */
#include "gateway/streams/bridge_set.hpp"

#include <algorithm>

namespace tunnel {

namespace {

void resetOnItsLoop(const std::shared_ptr<OpenBridge>& bridge)
{
    asio::post(bridge->loop, [bridge] {
        // The bridge may have ended between the post and this run; its stream pointers must not be
        // followed then.
        if (!bridge->open) return;
        bridge->open = false;
        abortStream(*bridge->tunnelSide);
        abortStream(*bridge->visitor);
    });
}

}  // namespace

void addBridge(BridgeSet& set, const std::shared_ptr<OpenBridge>& bridge)
{
    {
        std::lock_guard held(set.lock);
        if (!set.ended) {
            // Dropping the ended ones only when the list has doubled keeps
            // an add at a constant cost however many bridges a tunnel has.
            if (set.bridges.size() >= set.pruneAt) {
                std::erase_if(set.bridges, [](const std::weak_ptr<OpenBridge>& weak) { return weak.expired(); });
                // With 20 bridges left the next sweep comes at 40; with 3 left, at 16.
                set.pruneAt = std::max<std::size_t>(16, 2 * set.bridges.size());
            }
            set.bridges.push_back(bridge);
            return;
        }
    }
    resetOnItsLoop(bridge);
}

void endBridges(BridgeSet& set)
{
    std::vector<std::weak_ptr<OpenBridge>> bridges;
    {
        std::lock_guard held(set.lock);
        set.ended = true;
        // Taking the list out leaves only a swap under the lock; a bridge added later sees the
        // ended flag and is reset by addBridge.
        bridges.swap(set.bridges);
    }
    for (const auto& weak : bridges)
        if (auto bridge = weak.lock()) resetOnItsLoop(bridge);
}

void enterBridge(BridgeEntry& entry, const std::shared_ptr<BridgeSet>& set, Stream& visitor, Stream& tunnelSide)
{
    if (!set) return;
    entry.bridge = std::make_shared<OpenBridge>();
    entry.bridge->loop = visitor.socket.get_executor();
    entry.bridge->visitor = &visitor;
    entry.bridge->tunnelSide = &tunnelSide;
    addBridge(*set, entry.bridge);
}

}  // namespace tunnel
