// Writing to a stream that can block (a terminal paused with Ctrl-S, a pipe
// into a pager that stopped reading, a slow remote session) without holding
// up the io thread: messages wait in a bounded backlog that a writer thread
// of the stream's own writes out in order, each whole, in one write. When
// standard output and standard error are one file (one terminal, or one
// pipe as with 2>&1), they share one writer, so one order holds for both.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "shared/output_wait.hpp"

namespace tunnel {

// What may wait for a stream that does not take it; past this, messages are
// dropped and counted. 256 KiB is a few thousand rows, more than a screen
// shows when the terminal comes back, and it caps what a stalled terminal
// can cost however much traffic passes meanwhile.
inline constexpr std::size_t backlogLimit = 256 * 1024;

struct OutputWriter;

// The stream a message was printed on: each has its own notice for the
// messages it dropped, also where both share a writer.
enum class Stream { out, err };

// The line written once the writer has caught up after dropping messages.
using DroppedNotice = std::string (*)(std::size_t dropped);

struct DroppedNotices {
    DroppedNotice out;
    DroppedNotice err;
};

// True when both descriptors lead to the same file, terminal, pipe or socket.
bool sameFile(int a, int b);

// A writer for `fd` when a write to it can block; null when it cannot (a
// file, /dev/null) or no thread can be started: the caller then writes
// directly, as before. The writer thread waits for the stream through
// `poll` (output_wait.hpp).
OutputWriter* startWriter(int fd, DroppedNotices notices, PollCall poll = ::poll);

enum class Handed {
    written,  // out at once, on the caller's thread (or failed, which is not reported)
    queued,   // behind others, or the stream took only part of it
    dropped,  // the backlog was full
};

// Hands `text` on, behind everything handed on before, whichever stream it
// came from. Where the stream has a non-blocking descriptor of our own and
// nothing waits, it is written at once; what the stream does not take waits
// for the writer thread. `written` runs on the writer thread once a queued
// text is written (or failed); it never runs for a text written at once or
// dropped.
Handed handText(OutputWriter& writer, Stream stream, std::string_view text, std::function<void()> written = {});

// True when the writer can tell at once that the stream takes no more: a
// wait for it would only be a wait for the terminal's user.
bool knowsWhenBlocked(const OutputWriter& writer);

// Set when a wait for the writer ran out; cleared once it has caught up.
bool isStalled(OutputWriter& writer);
void markStalled(OutputWriter& writer);

// Blocks until everything queued so far has been written.
void drainWriter(OutputWriter& writer);

}  // namespace tunnel
