/*
 * Builds the gateway's complete responses and sends them as the last thing on a connection.
 * pageResponse wraps its HTML and passes it to httpResponse, which writes the head and the body
 * into one string. sendAndClose writes that string, ends the sending side, discards what the peer
 * still sends, and closes the socket.
 */
#include "gateway/http_reply.hpp"

#include <chrono>

#include "gateway/html.hpp"
#include "gateway/read_deadline.hpp"
#include "shared/sockets.hpp"

namespace tunnel {

namespace {

// Draining is bounded twice: in time for a peer that stays silent, in bytes for one that keeps
// sending.
constexpr auto drainTime = std::chrono::seconds(2);
constexpr std::size_t drainLimit = 1024 * 1024;

Task<void> discardInput(Socket& socket)
{
    char sink[1024];
    std::size_t total = 0;
    while (total < drainLimit) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), useTuple);
        if (ec) co_return;
        total += n;
    }
}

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
    // Other codes still give a complete status line, such as "HTTP/1.1 418 Unknown".
    default: return "Unknown";
    }
}

std::string httpResponse(int status, std::string_view body, std::string_view extraHeaders, std::string_view contentType)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += reasonPhrase(status);
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: " + std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    // Goes in unchecked between the fixed headers: a last line without its "\r\n" would run into
    // "Connection: close".
    out += extraHeaders;
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

std::string pageResponse(int status, std::string_view title, std::string_view bodyHtml, std::string_view extraHeaders)
{
    return httpResponse(status, htmlPage(title, bodyHtml), extraHeaders);
}

// Takes the response by value so that the coroutine owns the bytes while the write is suspended.
Task<void> sendAndClose(Socket& socket, std::string response)
{
    std::error_code ignored;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), useTuple);
    // Swapping with an empty string gives the memory back before the drain, which can last
    // seconds; clear() would normally keep the capacity.
    std::string().swap(response);
    if (!ec) {
        // Closing with unread input would reset the connection, and a reset
        // can destroy the response before the peer has read it.
        socket.shutdown(Socket::shutdown_send, ignored);
        ReadDeadline deadline(socket, drainTime);
        co_await discardInput(socket);
    }
    closeQuietly(socket);
}

}  // namespace tunnel
