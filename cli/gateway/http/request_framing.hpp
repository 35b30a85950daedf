// Where a request or an answer ends on a connection that carries several:
// the body's framing from the head (Content-Length, chunked, no body, or
// for an answer the close), and a counter that finds the body's end in the
// bytes as they pass, the same for both directions. Only framing is looked
// at: body bytes are counted, never copied or kept.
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
    rest,     // all that follows until the close (an answer without a length)
};

struct Framing {
    BodyKind kind = BodyKind::none;
    std::uint64_t length = 0;
};

// Nothing for a head whose end two parties could read differently: both
// Content-Length and Transfer-Encoding, Content-Lengths that differ or are
// not decimal numbers, or a Transfer-Encoding that does not end in one
// "chunked". Such a request must not pass. A request that asks to switch
// protocols is framed like any other until its answer says it switched.
std::optional<Framing> requestFraming(const RequestHead& head);

// CONNECT, or a request with an Upgrade header: after a 2xx to the one or
// a 101 to the other, the connection carries another protocol.
bool asksToSwitch(const RequestHead& head);

// What an answer's request asked, which the answer's framing depends on.
struct AnswerFor {
    bool head = false;     // HEAD: the answer has no body whatever it says
    bool upgrade = false;  // an Upgrade header: a 101 switches
    bool connect = false;  // CONNECT: a 2xx switches
    bool expectsContinue = false;  // "Expect: 100-continue": one 100 Continue is the visitor's
    bool http10 = false;           // HTTP/1.0 (or older), which knows no interim answers
};

AnswerFor answerFor(const RequestHead& head);

// The request says it is its connection's last ("Connection: close", or
// HTTP/1.0 without keep-alive): once it is answered, the visitor's
// connection closes (RFC 9112 §9.6), whatever the local server does with
// its own.
bool lastRequest(const RequestHead& head);

enum class AnswerKind {
    interim,   // a 1xx before the answer itself, passed on: another head follows
    dropped,   // a 1xx the visitor did not ask for or cannot read: not passed on, another head follows
    final,     // the answer, its body framed by `body`
    switched,  // 101 to an Upgrade, 2xx to CONNECT: all that follows is the other protocol's
};

struct AnswerFraming {
    AnswerKind kind = AnswerKind::final;
    Framing body;
    // The answer says it is the connection's last ("Connection: close", or
    // HTTP/1.0 without keep-alive): the visitor closes after it too.
    bool last = false;
};

// Nothing for an answer whose end cannot be told for certain: both
// Content-Length and Transfer-Encoding, lengths that differ or are not
// numbers, a 101 to a request that asked for no upgrade, or another 1xx
// with either header (a 1xx has no body: a proxy in front could take it
// for the whole answer). A 100 the request did not expect, and any 1xx
// to an HTTP/1.0 request, is dropped. Without a
// length or chunked coding an answer ends with the close; answers to HEAD,
// and 204 and 304, have no body.
std::optional<AnswerFraming> answerFraming(const AnswerHead& head, AnswerFor asked);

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
