/*
 * Builds the JSON report lines and the request text, and connects and writes sockets for the
 * bench's clients. A JsonLine starts as an open brace; each call that adds a pair returns the
 * object so that calls chain, and print puts the closing brace on a copy of the text.
 */
#include "client.hpp"

#include <cstdio>

#include "shared/output.hpp"

namespace bench {

using tunnel::useTuple;

JsonLine& JsonLine::raw(std::string_view key, std::string_view rendered)
{
    // A size of 1 means that just the opening brace is there, so the first pair gets no comma.
    if (text.size() > 1) text += ", ";
    text += '"';
    text += key;
    text += "\": ";
    text += rendered;
    return *this;
}

JsonLine& JsonLine::number(std::string_view key, double value)
{
    char rendered[64];
    std::snprintf(rendered, sizeof rendered, "%.6g", value);
    return raw(key, rendered);
}

JsonLine& JsonLine::count(std::string_view key, long long value) { return raw(key, std::to_string(value)); }

JsonLine& JsonLine::string(std::string_view key, std::string_view value)
{
    std::string escaped = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') escaped += '\\';
        // Control characters are dropped, not escaped, so a newline in an error message cannot
        // split the one-line report.
        if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
    }
    escaped += '"';
    return raw(key, escaped);
}

void JsonLine::print() const { tunnel::printOut(text + "}\n"); }

std::string requestText(std::string_view method, std::string_view target, const std::string& host,
                        std::string_view extraHeaders)
{
    std::string text(method);
    text += " ";
    text += target;
    text += " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: bench-load\r\n";
    text += extraHeaders;
    text += "\r\n";
    return text;
}

Task<std::error_code> dial(const Endpoint& target, Socket& socket)
{
    auto [ec] = co_await socket.async_connect(target, useTuple);
    if (!ec) prepare(socket);
    co_return ec;
}

Task<std::error_code> send(Socket& socket, const std::string& text)
{
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), useTuple);
    co_return ec;
}

}  // namespace bench
