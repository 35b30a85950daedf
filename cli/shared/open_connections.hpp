// How many connections are open: each one the gateway accepts carries a
// counter, so the cap on open connections can be checked at the accept.
// Connections are accepted on every event loop at once, so the count is
// atomic, and each counter knows its place in it: the cap admits by that
// place, never by a count read apart from its own increment.
#pragma once

#include <cstddef>

namespace tunnel {

// Counts itself among the open connections for as long as it lives.
struct CountedConnection {
    CountedConnection();
    ~CountedConnection();
    CountedConnection(const CountedConnection&) = delete;
    CountedConnection& operator=(const CountedConnection&) = delete;
    std::size_t place;  // the count its own increment made
};

// How many are open now, on every loop together.
std::size_t openConnections();

}  // namespace tunnel
