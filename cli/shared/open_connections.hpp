// How many connections are open: each one the gateway accepts carries a
// counter, so the cap on open connections can be checked at the accept.
#pragma once

#include <cstddef>

namespace tunnel {

// Counts itself among the open connections for as long as it lives.
struct CountedConnection {
    CountedConnection();
    ~CountedConnection();
    CountedConnection(const CountedConnection&) = delete;
    CountedConnection& operator=(const CountedConnection&) = delete;
};

std::size_t openConnectionCount();

}  // namespace tunnel
