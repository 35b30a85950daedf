// One accepted connection: its stream (plain or TLS), the stream's line
// reader, its place in the count of open connections (from the accept
// until it is gone; also by kind, for the admin listener) and, until it has shown its purpose (a whole first
// request head or first line), its address's share of unfinished ones.
// Held on the heap so that the reader's pointer to the stream survives a
// change of owner.
#pragma once

#include <optional>
#include <string>

#include "gateway/limits/address_limits.hpp"
#include "gateway/monitoring/metrics.hpp"
#include "shared/deadline.hpp"
#include "shared/line_reader.hpp"
#include "shared/open_connections.hpp"
#include "shared/stream.hpp"

namespace tunnel {

struct Connection {
    explicit Connection(Socket s) : stream(std::move(s)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Stream stream;
    LineReader reader{&stream};
    CountedConnection counted;
    std::string addressKey;  // of its peer (see address_limits.hpp)
    AddressShare share;      // its place in that address's share, taken before `counted`
    UnfinishedSlot opening;  // held from the accept until its first head or line is whole
    std::optional<Deadline> openingDeadline;  // for that first head or line
    KindSlot kind;  // its place in the open connections' count by kind
};

// Moves an idle connection onto another event loop, where the connection
// it is joined with lives: a data connection, once its first line has
// named the public connection that waits for it. Its socket then belongs
// to that loop's reactor, so every wait, deadline and close is that loop's
// alone. On failure the connection is left closed.
void moveToLoop(Connection& connection, const asio::any_io_executor& loop);

}  // namespace tunnel
