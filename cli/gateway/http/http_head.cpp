#include "gateway/http/http_head.hpp"

#include <algorithm>

#include "shared/ascii_case.hpp"

namespace tunnel {

namespace {

bool isTokenChar(char c)
{
    return c > ' ' && c < 127 && c != ':' && c != '(' && c != ')' && c != '"' && c != ',' && c != ';' &&
           c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' && c != '}' && c != '\\';
}

// The next line of `text` without its line ending; advances `text`.
std::string_view nextLine(std::string_view& text)
{
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool parseRequestLine(std::string_view line, RequestHead& out)
{
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return false;
    out.method = line.substr(0, first);
    out.target = line.substr(first + 1, second - first - 1);
    out.version = line.substr(second + 1);
    if (out.method.empty() || out.target.empty()) return false;
    for (char c : out.method)
        if (!isTokenChar(c)) return false;
    return out.version.starts_with("HTTP/");
}

std::optional<Header> parseHeaderLine(std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
        if (!isTokenChar(c)) return std::nullopt;
    return Header{name, trimSpaces(line.substr(colon + 1))};
}

// Where the head that `held` starts with ends (just past its empty
// line), if it is all there.
std::optional<std::size_t> wholeHeadIn(std::string_view held)
{
    if (held.starts_with("\n")) return 1;
    if (held.starts_with("\r\n")) return 2;
    constexpr auto none = std::string_view::npos;
    const auto lf = held.find("\n\n");
    const auto crlf = held.find("\n\r\n");
    if (lf == none && crlf == none) return std::nullopt;
    return std::min(lf == none ? none : lf + 2, crlf == none ? none : crlf + 3);
}

}  // namespace

std::optional<std::string> takeWholeHead(LineReader& reader, std::size_t limit)
{
    auto end = wholeHeadIn(heldBytes(reader));
    if (!end || *end > limit) return std::nullopt;
    std::string head(heldBytes(reader).substr(0, *end));
    consumeHeld(reader, *end);
    return head;
}

bool isBlankLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

std::string_view trimSpaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

Task<std::optional<std::string>> readBody(LineReader& reader, std::size_t length)
{
    // A line read with a limit hands out at most that many bytes, with or
    // without a line feed, so it also serves for a body of a known length.
    std::string body;
    while (body.size() < length) {
        LineRead part = co_await readLine(reader, length - body.size());
        if (part.ec) co_return std::nullopt;
        body += part.line;
    }
    co_return body;
}

std::optional<RequestHead> parseHead(std::string_view head)
{
    RequestHead out;
    if (!parseRequestLine(nextLine(head), out)) return std::nullopt;
    while (!head.empty()) {
        const std::string_view line = nextLine(head);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
        auto header = parseHeaderLine(line);
        if (!header) return std::nullopt;
        out.headers.push_back(*header);
    }
    return out;
}

std::unique_ptr<const Request> parseRequest(std::string text)
{
    auto request = std::make_unique<Request>();
    request->text = std::move(text);
    auto head = parseHead(request->text);
    if (!head) return nullptr;
    request->head = std::move(*head);
    return request;
}

std::vector<std::string_view> headerValues(const RequestHead& head, std::string_view name)
{
    std::vector<std::string_view> values;
    for (const auto& header : head.headers)
        if (sameIgnoringCase(header.name, name)) values.push_back(header.value);
    return values;
}

}  // namespace tunnel
