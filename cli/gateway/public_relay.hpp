// Joins a public connection with the tunnel client's data connection.
#pragma once

#include <string>

#include "gateway/registry.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Sends the request head already read, then relays both ways: what the
// public reader still holds and everything after it toward the client,
// the client's bytes back. A public side that finishes sending is passed
// on as a half-close and the answer still flows; the end of the answer or
// any failure ends the relay. Both connections are closed on return.
Task<void> relayPublic(Connection& publicSide, Connection& clientSide, std::string head);

}  // namespace tunnel
