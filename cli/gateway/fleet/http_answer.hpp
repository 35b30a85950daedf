// An HTTP/1.1 answer read off a kept-alive connection: its status, its
// body (Content-Length or chunked) and whether the server closes after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tunnel {

// Beyond this an answer is taken for a broken one.
inline constexpr std::size_t maxHttpAnswer = 1 << 20;

struct HttpAnswer {
    int status = 0;
    std::string body;
    bool closeAfter = false;
};

// The first whole answer in `unread`, which loses its bytes; nothing
// while it is incomplete. A malformed head counts as an answer with
// status 0 that closes the connection.
std::optional<HttpAnswer> takeHttpAnswer(std::string& unread);

}  // namespace tunnel
