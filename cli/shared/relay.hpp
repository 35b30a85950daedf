// Relaying bytes one way between two connections, for the client's bridge
// and the gateway's public side alike. A copy task holds no buffer while
// it waits: it borrows a chunk from a pool only to move bytes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

#include "shared/asio_compat.hpp"
#include "shared/line_reader.hpp"

namespace tunnel {

inline constexpr std::size_t copyChunkSize = 32768;

// At most this much of a first line is held; a longer line is relayed on
// without waiting for its end.
inline constexpr std::size_t firstLineLimit = 64 * 1024;

// A chunk of copyChunkSize bytes borrowed for one read and its complete
// write; goes back to the pool however the copy ends, even if its
// coroutine is destroyed mid-write.
struct BorrowedChunk {
    using Storage = std::unique_ptr<char[]>;

    BorrowedChunk();
    ~BorrowedChunk();
    BorrowedChunk(const BorrowedChunk&) = delete;
    BorrowedChunk& operator=(const BorrowedChunk&) = delete;
    char* data() { return storage.get(); }

    Storage storage;
};

struct CopyEnd {
    std::error_code ec;  // asio::error::eof for a clean end of the source
    int task = 0;        // which copy task ended
};

// The result queue of a relay: room for both copy tasks' ends, so neither
// ever blocks on it. (An Asio channel would do, but its buffer costs half a
// kilobyte per relay; a timer as the wake-up costs a few dozen bytes.)
struct CopyResults {
    explicit CopyResults(const asio::any_io_executor& ex);
    CopyResults(const CopyResults&) = delete;
    CopyResults& operator=(const CopyResults&) = delete;

    std::array<CopyEnd, 2> ends{};
    int count = 0;    // ends put
    int taken = 0;    // ends taken
    int running = 0;  // tasks started whose end has not been taken
    asio::steady_timer wake;
};

void putResult(CopyResults& results, CopyEnd end);

// What a relay's watchdog reads (see the gateway's relay_watch.hpp): when
// bytes last moved either way, and whether an answer is owed, which the
// request's side sets and the first bytes back clear.
struct RelayClock {
    std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
    bool answerOwed = false;
};

// Counters that the bytes a copy moves are added to, where set (the
// gateway's counts for its admin listener: its totals and a tunnel's own);
// read on other threads, so atomics, added to once per write.
using ByteTallies = std::array<std::atomic<std::uint64_t>*, 2>;

// Adds `bytes` to each counter of `tallies` that is set.
void tallyBytes(const ByteTallies& tallies, std::size_t bytes);

// How a copy reports its end when it runs as a task of its own, and what
// else it tells as it goes.
struct CopyTask {
    CopyResults* results = nullptr;  // where its end goes, if anywhere
    int task = 0;
    // On anything but a clean end, close the source and then the
    // destination, so whatever else waits on them ends at once.
    bool closeOnError = false;
    RelayClock* clock = nullptr;  // told of every chunk moved, if set
    std::chrono::milliseconds writeLimit{0};  // for each write (see writeAll); 0: none
    ByteTallies tallies{};  // what every chunk moved is added to
};

// Writes `line`, the last line (or the head of lines) `from` returned, and
// what `from` holds beyond it in one write, one segment on the wire where
// two writes would send two; then gives the reader's buffer back.
Task<std::error_code> relayLineAndHeld(std::string_view line, LineReader& from, Stream& to,
                                       std::chrono::milliseconds writeLimit = noLimit);

// Copies what `from` already holds, then the rest of its stream in chunks
// of at most copyChunkSize bytes, each written completely before the next
// is read, until the source ends or fails or a write fails. With
// `halfClose`, a clean end of the source shuts down the write side of
// `to`, so its peer sees the end too and can still answer.
Task<std::error_code> copyStream(LineReader& from, Stream& to, bool halfClose, CopyTask task = {});

// Starts copyStream as a task of its own that puts its end into `results`
// (`task.results` is set to it).
void startCopy(CopyResults& results, LineReader& from, Stream& to, bool halfClose, CopyTask task);

// True when a copy ended because its source finished cleanly.
bool endedCleanly(const CopyEnd& end);

// Waits for the end of a relay. A clean end of the asking side's task has
// already been passed on as a half-close, so the answer keeps flowing; an
// error either way, or the end of the answer, ends the relay. Returns the
// end that ended it.
Task<CopyEnd> awaitRelayEnd(CopyResults& results, int askingTask);

// Waits for the copy tasks still running, after their connections have
// been closed.
Task<void> awaitCopies(CopyResults& results);

// Closes both connections, `first` first, and waits for the copy tasks
// still running: they refer to the connections.
Task<void> endRelay(CopyResults& results, Stream& first, Stream& second);

// Chunks kept for reuse; idle ones beyond this are freed.
inline constexpr std::size_t pooledChunksKept = 64;
std::size_t pooledChunkCount();

}  // namespace tunnel
