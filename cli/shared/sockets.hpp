// Settings and closing shared by every TCP connection the client and the
// gateway hold.
#pragma once

#include "shared/asio_compat.hpp"

namespace tunnel {

// Nagle off; keep-alive 15 s idle, 15 s between probes, 9 probes.
void setConnectionOptions(Socket& socket);

// Closes a connection whose close error nobody could act on.
void closeQuietly(Socket& socket);

// One non-blocking read straight into `into`: the bytes read, or 0 with
// asio::error::eof at the end of the stream, asio::error::would_block when
// nothing is there yet, or the failure. (Asio's own read would need the
// socket switched to non-blocking mode first, one more system call per
// connection, or would go through the event loop once more.)
std::size_t receiveNow(Socket& source, char* into, std::size_t size, std::error_code& ec);

}  // namespace tunnel
