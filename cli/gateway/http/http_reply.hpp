// The gateway's own HTTP responses: one response per connection, then the
// connection is closed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shared/asio_compat.hpp"
#include "shared/stream.hpp"

namespace tunnel {

std::string_view reasonPhrase(int status);

// A complete HTTP/1.1 response with Content-Length and Connection: close.
// `extraHeaders` are whole header lines, each ending in "\r\n".
std::string httpResponse(int status, std::string_view body, std::string_view extraHeaders = {},
                         std::string_view contentType = "text/html; charset=utf-8");

// A response carrying one of the gateway's own pages (see html.hpp).
std::string pageResponse(int status, std::string_view title, std::string_view bodyHtml,
                         std::string_view extraHeaders = {});

// For a connection refused by the caps on unfinished heads: its address, or
// everyone together, holds as many as the gateway takes.
std::string busyPage();

// Writes the response (each wait for the peer to take bytes within
// `writeLimit`), ends the sending side, lets the peer finish sending
// (briefly, boundedly) and closes the connection.
Task<void> sendAndClose(Stream& stream, std::string response, std::chrono::milliseconds writeLimit);

}  // namespace tunnel
