// One framed message (a request or an answer) copied from one connection
// to the other: its head, then its body as far as its framing says and
// not a byte further, so what follows it stays in the reader for the next
// message. The body is counted as it passes, never held.
#pragma once

#include <chrono>
#include <string_view>
#include <system_error>

#include "gateway/http/request_framing.hpp"
#include "gateway/routing/relay_watch.hpp"
#include "shared/line_reader.hpp"

namespace tunnel {

enum class Way { request, answer };

struct FramedEnd {
    std::error_code ec;   // a failure either way; the source's end before the body's is connection_aborted
    bool broken = false;  // the body broke its chunked framing (ec is protocol_error)
    bool closed = false;  // a body delimited by the close ended that way
};

// Copies `head` and the body that `framing` frames from `from` to `to`.
// The watchdog learns of each piece moved, the way it went.
Task<FramedEnd> copyFramed(LineReader& from, Stream& to, std::string_view head, Framing framing, RelayWatch& watch,
                           Way way, std::chrono::milliseconds limit);

}  // namespace tunnel
