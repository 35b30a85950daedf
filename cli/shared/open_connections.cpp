#include "shared/open_connections.hpp"

namespace tunnel {

namespace {

// Everything runs on the loop's one thread.
std::size_t openCount = 0;

}  // namespace

CountedConnection::CountedConnection() { ++openCount; }

CountedConnection::~CountedConnection() { --openCount; }

std::size_t openConnectionCount() { return openCount; }

}  // namespace tunnel
