// The gateway's end on SIGTERM or SIGINT: a drain. Every listener closes at
// once (a new connection is refused, so a balancer in front sends it to
// another gateway), the tunnels here end and their clients are told, a
// node of a fleet revokes its lease, and the connections still open (the
// answers under way, the visitors carried to tunnels on other nodes) get
// up to -drain-timeout to finish. The process then exits with status 0:
// as soon as no connection is open, or at the timeout. A second SIGTERM or
// SIGINT ends it at once, as that signal ends a process.
#pragma once

#include "gateway/gateway.hpp"
#include "gateway/streams/event_loops.hpp"

namespace tunnel {

// Registered at once, on the first loop, which runs the drain; nothing
// on any loop waits for it.
void drainOnSignal(EventLoops& loops, Gateway& gateway);

}  // namespace tunnel
