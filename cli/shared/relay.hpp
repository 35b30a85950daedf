// Relaying bytes one way between two connections, for the client's bridge
// and the gateway's public side alike. A copy task holds no buffer while
// it waits: it borrows a chunk from a pool only to move bytes.
#pragma once

#include <cstddef>
#include <system_error>

#include "shared/asio_compat.hpp"
#include "shared/line_reader.hpp"

namespace tunnel {

inline constexpr std::size_t copyChunkSize = 32768;

struct CopyEnd {
    std::error_code ec;  // asio::error::eof for a clean end of the source
    int task;            // which copy task ended
};

// The result queue of a relay: room for both copy tasks' results, so
// neither ever blocks on it.
using CopyResults = asio::experimental::channel<void(std::error_code, CopyEnd)>;

// Copies what `from` already holds, then the rest of its stream in chunks
// of at most copyChunkSize bytes, each written completely before the next
// is read. With `halfClose`, a clean end of the source shuts down the write
// side of `to`, so its peer sees the end too and can still answer.
Task<std::error_code> copyStream(LineReader& from, Socket& to, bool halfClose);

// Runs copyStream and puts its end into `results` as task `task`.
Task<void> copyTask(LineReader& from, Socket& to, bool halfClose, CopyResults& results, int task);

// True when a copy ended because its source finished cleanly.
bool endedCleanly(const CopyEnd& end);

// Chunks kept for reuse; idle ones beyond this are freed.
inline constexpr std::size_t pooledChunksKept = 64;
std::size_t pooledChunkCount();

}  // namespace tunnel
