// Reading what a connection sends before it has shown its purpose (a
// request head, a first control line) within the caps on unfinished ones.
// A connection holds its address's share (and the whole gateway's) from
// the accept until its first head or line is whole, silent or not, with a
// deadline for its first byte and one for the whole; a later head on a
// kept-alive connection holds one from its first byte until it is whole. A
// connection that waits between requests costs no share and no buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "gateway/streams/connection.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http/http_head.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

struct CappedRead {
    HeadRead read;
    bool overCap = false;  // refused: its address or the gateway holds too many or too much
};

// Takes the connection's opening share and arms the deadline for its first
// head or line (`whole`, counted from now); false when its address or the
// gateway already holds as many as allowed.
bool takeOpeningShare(Connection& connection, Gateway& gateway, std::chrono::milliseconds whole);

// The first head or line is whole: the share and its deadline go.
void endOpening(Connection& connection);

// Waits for the first byte within the gateway's time for it; false when
// none came (the stream is then closed or failed).
Task<bool> awaitFirstByte(Connection& connection, const Gateway& gateway);

// A request head up to its empty line, at most `limit` bytes. The time
// limit is the opening deadline's, or else the caller's.
Task<CappedRead> readHeadWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit);

// One line, at most `limit` bytes; `read.status` is tooLarge when no line
// feed came within them.
Task<CappedRead> readFirstLineWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit);

// The opening of a connection to one of the gateway's own pages: its
// share, its first byte and its request head within the page's time and
// `limit` bytes. Nothing when the connection was refused for the caps,
// went silent or failed: the stream is closed then.
Task<std::optional<HeadRead>> readPageHead(Connection& connection, Gateway& gateway, std::size_t limit);

}  // namespace tunnel
