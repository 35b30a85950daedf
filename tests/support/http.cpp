/*
 * Writes HTTP/1.1 requests as plain text and splits the raw answer into status, head and body. An
 * exchange sends the request, drains the socket and parses what came, so a failed connection, a
 * failed send and a malformed answer all come back as status 0. The body is kept as received:
 * neither chunked coding nor Content-Length is interpreted.
 */
#include "support/http.hpp"

#include <algorithm>
#include <cctype>

namespace testing_support {

Response parseResponse(const std::string& raw)
{
    Response out;
    const auto end = raw.find("\r\n\r\n");
    // Twelve bytes are the length of "HTTP/1.1 200", so the three status characters at offset 9
    // exist.
    if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return out;
    const std::string code = raw.substr(9, 3);
    // std::stoi would throw on text such as "abc", so the digits are checked first.
    if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); })) return out;
    out.status = std::stoi(code);
    out.head = raw.substr(0, end + 4);
    out.body = raw.substr(end + 4);
    return out;
}

Response parseResponse(const Drained& drained)
{
    Response out = parseResponse(drained.bytes);
    out.closed = drained.eof;
    return out;
}

Response httpExchangeOn(int fd, const std::string& request, std::chrono::milliseconds limit)
{
    if (fd < 0 || !sendAll(fd, request)) return {};
    return parseResponse(readUntilClose(fd, limit));
}

Response httpExchange(int port, const std::string& request, std::chrono::milliseconds limit, bool v6)
{
    OwnedFd conn(connectLoopback(port, v6));
    return httpExchangeOn(conn.fd, request, limit);
}

std::string get(const std::string& target, const std::string& host)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/html\r\n\r\n";
}

std::string post(const std::string& target, const std::string& form, const std::string& host,
                 const std::string& extraHeaders)
{
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n\r\n" + form;
}

std::string headerValue(const std::string& head, const std::string& name)
{
    auto lower = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // The leading line break ties the match to the start of a header line: "length" does not match
    // inside "Content-Length".
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::string folded = lower(head);
    const auto at = folded.find(wanted);
    if (at == std::string::npos) return {};
    auto start = at + wanted.size();
    while (start < head.size() && head[start] == ' ') ++start;
    // Folding case keeps every byte's position, so offsets found in `folded` hold in `head`, and
    // the value keeps its own case.
    return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace testing_support
