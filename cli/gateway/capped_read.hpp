// Reading what a connection sends before it has shown its purpose (a
// request head, a first control line) within the caps on unfinished ones:
// from its first byte until it ends, it counts against its address and the
// whole gateway. A connection that only waits (an idle keep-alive
// connection between requests, say) costs no slot and no buffer.
#pragma once

#include <cstddef>
#include <string>

#include "gateway/gateway.hpp"
#include "gateway/http_head.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

struct CappedRead {
    HeadRead read;
    bool overCap = false;  // refused: its address or the gateway holds too many or too much
};

// A request head up to its empty line, at most `limit` bytes. The time
// limit is the caller's (see read_deadline.hpp).
Task<CappedRead> readHeadWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit);

// The same for a connection whose address the socket does not tell (one
// that the https side decrypts): `addressKey` is its peer's.
Task<CappedRead> readHeadWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit,
                                    const std::string& addressKey);

// One line, at most `limit` bytes; `read.status` is tooLarge when no line
// feed came within them.
Task<CappedRead> readFirstLineWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit);

}  // namespace tunnel
