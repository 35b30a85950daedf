/*
 * Keeps one process-wide count, raised by each counter's constructor and lowered by its
 * destructor.
 */
#include "shared/open_connections.hpp"

#include <atomic>

namespace tunnel {

namespace {

std::atomic<std::size_t> openCount{0};

}  // namespace

// fetch_add returns the count before the increment, hence the + 1.
CountedConnection::CountedConnection() : place(openCount.fetch_add(1, std::memory_order_relaxed) + 1) {}

CountedConnection::~CountedConnection() { openCount.fetch_sub(1, std::memory_order_relaxed); }

std::size_t openConnections() { return openCount.load(std::memory_order_relaxed); }

}  // namespace tunnel
