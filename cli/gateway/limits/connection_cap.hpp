// The overall cap on open connections: past it a new connection is closed
// as soon as it is accepted, so the gateway stays under its descriptor
// limit and keeps serving the connections it has, instead of failing
// wherever a descriptor happens to be needed next.
#pragma once

#include <atomic>
#include <cstddef>

#include "shared/open_connections.hpp"

namespace tunnel {

struct ConnectionCap {
    std::size_t max = 0;
    std::atomic<bool> reported{false};  // the log line for this time at the cap is written
};

// Descriptors kept back from the cap: listeners, standard streams, and
// connections accepted but not yet counted.
inline constexpr std::size_t reservedDescriptors = 64;

// The cap for `wanted` connections (0: as many as the descriptor limit
// allows), never above what the descriptor limit allows.
std::size_t connectionCapFor(std::size_t wanted);

// Whether a connection just counted may stay open: its place in the count
// is within the cap. The first refusal logs the cap once; the line comes
// again only after the count has fallen well below it.
bool admitConnection(ConnectionCap& cap, const CountedConnection& counted);

}  // namespace tunnel
