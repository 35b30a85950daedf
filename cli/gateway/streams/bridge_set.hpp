// The open bridges of one owner, a tunnel: when the owner ends, every one
// of its bridges is reset on both sides, wherever it is in its exchange.
// An answer cut with a reset cannot be taken for a whole one, as an
// orderly close after a close-delimited answer would be.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "shared/asio_compat.hpp"
#include "shared/stream.hpp"

namespace tunnel {

// One bridge as its owner sees it. Touched on the bridge's loop only,
// where the bridge clears `open` before its streams go away.
struct OpenBridge {
    asio::any_io_executor loop;
    Stream* visitor = nullptr;
    Stream* tunnelSide = nullptr;
    bool open = true;
};

struct BridgeSet {
    std::mutex lock;
    bool ended = false;
    std::vector<std::weak_ptr<OpenBridge>> bridges;
    std::size_t pruneAt = 16;  // when the bridges that ended are dropped from the list
};

// Adds a bridge to its owner's set; one that comes after the owner ended
// is reset at once.
void addBridge(BridgeSet& set, const std::shared_ptr<OpenBridge>& bridge);

// Ends the owner: resets every bridge in the set, each on its own loop,
// and every one added from now on. Never blocks: it may be called under
// other locks.
void endBridges(BridgeSet& set);

// The bridge's own hold on its entry: ends it on the bridge's loop, so a
// reset still on its way finds it gone.
struct BridgeEntry {
    std::shared_ptr<OpenBridge> bridge;
    BridgeEntry() = default;
    BridgeEntry(const BridgeEntry&) = delete;
    BridgeEntry& operator=(const BridgeEntry&) = delete;
    ~BridgeEntry()
    {
        if (bridge) bridge->open = false;
    }
};

// Registers a bridge between `visitor` and `tunnelSide` with `set`, if
// there is one (a tunnel on another node owns its bridges there).
void enterBridge(BridgeEntry& entry, const std::shared_ptr<BridgeSet>& set, Stream& visitor, Stream& tunnelSide);

}  // namespace tunnel
