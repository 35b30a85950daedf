// Settings and closing shared by every TCP connection the client and the
// gateway hold.
#pragma once

#include "shared/asio_compat.hpp"

namespace tunnel {

// Nagle off; keep-alive 15 s idle, 15 s between probes, 9 probes.
void setConnectionOptions(Socket& socket);

// Closes a connection whose close error nobody could act on.
void closeQuietly(Socket& socket);

}  // namespace tunnel
