/*
 * Builds whole HTTP/1.1 answers as strings and sends them as the last thing on a connection.
 * pageResponse wraps markup with htmlPage and passes it to httpResponse, and sendAndClose writes
 * the result, finishes the stream and closes it. Each answer says "Connection: close" to match.
 */
#include "gateway/http/http_reply.hpp"

#include <chrono>

#include "gateway/http/html.hpp"
#include "shared/stream.hpp"

namespace tunnel {

namespace {

constexpr auto drainTime = std::chrono::milliseconds(2000);

}  // namespace

std::string_view reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 508: return "Loop Detected";
    // A status not listed still makes a valid status line, with its own number and this phrase.
    default: return "Unknown";
    }
}

std::string httpResponse(int status, std::string_view body, std::string_view extraHeaders, std::string_view contentType)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += reasonPhrase(status);
    out += "\r\nContent-Type: ";
    out += contentType;
    // Counts bytes, not characters, as Content-Length requires.
    out += "\r\nContent-Length: " + std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    // Must be empty or whole lines that each end in CR LF, since the Connection header follows
    // directly.
    out += extraHeaders;
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

std::string pageResponse(int status, std::string_view title, std::string_view bodyHtml, std::string_view extraHeaders)
{
    return httpResponse(status, htmlPage(title, bodyHtml), extraHeaders);
}

std::string busyPage()
{
    return pageResponse(503, "Too many unfinished requests",
                        "<p>Too many requests are still arriving; try again in a moment.</p>\n");
}

Task<void> sendAndClose(Stream& stream, std::string response, std::chrono::milliseconds writeLimit)
{
    // The coroutine owns response by value, so the buffer stays valid while the write is
    // suspended.
    const std::error_code ec = co_await writeAll(stream, asio::buffer(response), writeLimit);
    // Swapping with an empty string gives the memory back before the wait below; clear() would
    // usually keep the capacity.
    std::string().swap(response);
    // Closing with unread input would reset the connection, and a reset
    // can destroy the response before the peer has read it.
    if (!ec) co_await finishStream(stream, drainTime);
    // Runs after a failed write too; only the drain is skipped then.
    closeStream(stream);
}

}  // namespace tunnel
