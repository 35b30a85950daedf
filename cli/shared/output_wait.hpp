// Waiting for a stream that takes no more output (a terminal paused with
// Ctrl-S, a full pipe or socket) without spending anything while it waits.
// The platform's answer is behind one seam, the poll call, so the writer
// can be run with another system's answers: macOS's poll() does not wait
// for devices and answers POLLNVAL at once for a terminal.
#pragma once

#include <poll.h>

#include <string_view>

namespace tunnel {

using PollCall = int (*)(pollfd* fds, nfds_t count, int timeoutMs);

enum class Room {
    maybe,       // worth another write: room, or a failure the write will report
    unknowable,  // no call here can wait for this descriptor
};

// Blocks until `fd` may take output. Asks `poll` first; where it cannot
// wait for the descriptor, select(), which on macOS does wait for
// terminals.
Room waitForRoom(int fd, PollCall poll = ::poll);

// Writes the whole text, each call taking what the stream takes, and on a
// descriptor that is non-blocking (ours, or one a parent left so) waits for
// room rather than dropping the rest. Failures are not reported.
void writeWhole(int fd, std::string_view text, PollCall poll = ::poll);

}  // namespace tunnel
