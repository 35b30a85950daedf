// Writing to a stream that can block (a terminal paused with Ctrl-S, a pipe
// into a pager that stopped reading, a slow remote session) without holding
// up the io thread: messages wait in a bounded backlog that a writer thread
// of the stream's own writes out in order, each whole, in one write.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tunnel {

// What may wait for a stream that does not take it; past this, messages are
// dropped and counted. 256 KiB is a few thousand rows, more than a screen
// shows when the terminal comes back, and it caps what a stalled terminal
// can cost however much traffic passes meanwhile.
inline constexpr std::size_t backlogLimit = 256 * 1024;

struct OutputWriter;

// The line written once the writer has caught up after dropping messages.
using DroppedNotice = std::string (*)(std::size_t dropped);

// A writer for `fd` when a write to it can block; null when it cannot (a
// file, /dev/null) or no thread can be started: the caller then writes
// directly, as before.
OutputWriter* startWriter(int fd, DroppedNotice notice);

// Queues `text` behind everything queued before. `written` runs on the
// writer thread once the write is done (or failed). False when the backlog
// is full and the text was dropped; `written` is then never run.
bool queueText(OutputWriter& writer, std::string text, std::function<void()> written = {});

// Set when a wait for the writer ran out; cleared once it has caught up.
bool isStalled(OutputWriter& writer);
void markStalled(OutputWriter& writer);

// Blocks until everything queued so far has been written.
void drainWriter(OutputWriter& writer);

}  // namespace tunnel
