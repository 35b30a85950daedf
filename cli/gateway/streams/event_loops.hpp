// The gateway's event loops: one per thread, each running the connections
// it accepted for their whole lives. Every loop accepts on the same
// listening sockets, so a new connection goes to the first loop free to
// take it: a busy loop takes fewer, and no loop hands connections to
// another.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "shared/asio_compat.hpp"

namespace tunnel {

struct Listeners;

struct EventLoops {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // The listening sockets of the loops after the first, which shares its
    // own; kept for as long as the loops run.
    std::vector<std::unique_ptr<Listeners>> shared;
    // Every port's listening sockets as the first loop holds them, for a
    // drain to close along with the copies above.
    std::vector<Listeners*> accepting;
};

// `wanted` loops, or one per processor core for 0.
EventLoops makeEventLoops(std::size_t wanted);

// The loop that runs what is not a connection's: the signals, the reloads,
// the expiry checks.
asio::io_context& firstLoop(EventLoops& loops);

// Runs every loop, the first on the calling thread, until all have ended.
void runEventLoops(EventLoops& loops);

}  // namespace tunnel
