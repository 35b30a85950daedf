// Where a request ends on a connection that carries several: the body's
// framing from the head (Content-Length, chunked, or everything after an
// Upgrade or CONNECT), and a counter that finds the body's end in the
// bytes as they pass. Only framing is looked at: body bytes are counted,
// never copied or kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gateway/http/http_head.hpp"

namespace tunnel {

enum class BodyKind {
    none,     // no body: the next head follows at once
    length,   // exactly Framing::length bytes
    chunked,  // chunks up to the last one and its trailers
    rest,     // the connection is handed over (Upgrade, CONNECT): all that follows
};

struct Framing {
    BodyKind kind = BodyKind::none;
    std::uint64_t length = 0;
};

// Nothing for a head whose end two parties could read differently: both
// Content-Length and Transfer-Encoding, Content-Lengths that differ or are
// not decimal numbers, or a Transfer-Encoding that does not end in one
// "chunked". Such a request must not pass.
std::optional<Framing> requestFraming(const RequestHead& head);

// Longest chunk-size line and trailer section taken, against a peer that
// never ends them.
inline constexpr std::size_t chunkLineLimit = 4096;
inline constexpr std::size_t trailerLimit = 16 * 1024;

enum class ChunkState { size, extension, sizeEnd, data, dataCr, dataLf, lineStart, lineStartLf, trailer, trailerLf };

// How far a body has come.
struct BodyProgress {
    Framing framing;
    std::uint64_t remaining = 0;  // bytes of the length, or of the current chunk
    ChunkState chunk = ChunkState::size;
    std::size_t lineBytes = 0;  // of the chunk-size line or trailers so far
    unsigned sizeDigits = 0;
};

BodyProgress startBody(Framing framing);

enum class BodyStatus { more, done, broken };

struct BodyStep {
    std::size_t taken = 0;  // bytes of `bytes` that belong to the body
    BodyStatus status = BodyStatus::more;
};

// Takes the body's bytes from the start of `bytes`; a body that is done
// takes nothing more. Chunk lines end in CR LF exactly: a bare LF, a
// missing CR LF after a chunk's data, a size that is not hexadecimal (or
// above 2^60) or over-long lines make the body broken.
BodyStep advanceBody(BodyProgress& progress, std::string_view bytes);

}  // namespace tunnel
