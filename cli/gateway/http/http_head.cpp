/*
 * Takes HTTP/1.x heads out of a LineReader and splits them into views without copying the fields.
 * takeWholeHead cuts the text, parseRequest stores it and parses it in place, and parseHead and
 * parseAnswerHead share the checks for clean lines and header lines. The views are valid only as
 * long as the text they were parsed from.
 */
#include "gateway/http/http_head.hpp"

#include <algorithm>

#include "shared/ascii_case.hpp"

namespace tunnel {

namespace {

// Bytes above 127 are refused whether char is signed (negative, so below the space) or unsigned.
// The space is refused too, so "Host : x" is no header line.
bool isTokenChar(char c)
{
    return c > ' ' && c < 127 && c != ':' && c != '(' && c != ')' && c != '"' && c != ',' && c != ';' &&
           c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' && c != '}' && c != '\\';
}

// The next line of `text` without its line ending; advances `text`.
std::string_view nextLine(std::string_view& text)
{
    const auto lf = text.find('\n');
    // Without a line feed lf is npos, and substr then takes all that is left.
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
    // Exactly two spaces may occur: "GET /a b HTTP/1.1" has three and is refused, as is a doubled
    // space.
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
    // An empty line right at the start has no line feed before it, so the searches below would
    // miss it.
    if (held.starts_with("\n")) return 1;
    if (held.starts_with("\r\n")) return 2;
    constexpr auto none = std::string_view::npos;
    const auto lf = held.find("\n\n");
    const auto crlf = held.find("\n\r\n");
    if (lf == none && crlf == none) return std::nullopt;
    // The earlier end wins, and npos, the largest value, loses to a real one. In "A\n\r\nB" the
    // match is at 1, so the head ends at 4.
    return std::min(lf == none ? none : lf + 2, crlf == none ? none : crlf + 3);
}

}  // namespace

std::optional<std::string> takeWholeHead(LineReader& reader, std::size_t limit)
{
    auto end = wholeHeadIn(heldBytes(reader));
    // A head over the limit is left in the reader untouched.
    if (!end || *end > limit) return std::nullopt;
    // Copied before consumeHeld, because the view refers to bytes the reader still holds.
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
        // The limit shrinks with each part, so the read never goes past the body: with length 10,
        // after "abc\n" at most 6 more bytes are taken.
        LineRead part = co_await readLine(reader, length - body.size());
        if (part.ec) co_return std::nullopt;
        body += part.line;
    }
    co_return body;
}

bool hasCleanLines(std::string_view head)
{
    for (std::size_t at = 0; at < head.size(); ++at) {
        const auto c = static_cast<unsigned char>(head[at]);
        if (c >= 0x20 && c != 0x7F) continue;
        if (c == '\t' || c == '\n') continue;
        // A CR passes only right before an LF; one at the very end of the text is refused.
        if (c == '\r' && at + 1 < head.size() && head[at + 1] == '\n') continue;
        return false;
    }
    return true;
}

namespace {

// The header lines after the first line, up to the empty one.
bool parseHeaderLines(std::string_view head, std::vector<Header>& out)
{
    // Running out of text also ends the loop, so a head without its empty line is accepted here.
    while (!head.empty()) {
        const std::string_view line = nextLine(head);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return false;
        auto header = parseHeaderLine(line);
        if (!header) return false;
        out.push_back(*header);
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool parseStatusLine(std::string_view line, AnswerHead& out)
{
    // Twelve is the 8-byte version, a space and three digits, so the indexes up to 11 below stay
    // inside the line.
    if (line.size() < 12 || !(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "))) return false;
    if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    out.version = line.substr(0, 8);
    out.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // Three digits can still be too small: "099" gives 99 and is refused.
    return out.status >= 100;
}

}  // namespace

std::optional<RequestHead> parseHead(std::string_view head)
{
    if (!hasCleanLines(head)) return std::nullopt;
    RequestHead out;
    if (!parseRequestLine(nextLine(head), out)) return std::nullopt;
    if (!parseHeaderLines(head, out.headers)) return std::nullopt;
    return out;
}

std::optional<AnswerHead> parseAnswerHead(std::string_view head)
{
    if (!hasCleanLines(head)) return std::nullopt;
    AnswerHead out;
    if (!parseStatusLine(nextLine(head), out)) return std::nullopt;
    if (!parseHeaderLines(head, out.headers)) return std::nullopt;
    return out;
}

std::unique_ptr<const Request> parseRequest(std::string text)
{
    auto request = std::make_unique<Request>();
    request->text = std::move(text);
    // Parsed only after the text has reached its final place: moving a short string copies its
    // characters, which would leave earlier views pointing at the old ones. Returning the pointer
    // does not move the Request.
    auto head = parseHead(request->text);
    if (!head) return nullptr;
    request->head = std::move(*head);
    return request;
}

std::vector<std::string_view> headerValues(const RequestHead& head, std::string_view name)
{
    return headerValues(head.headers, name);
}

std::vector<std::string_view> headerValues(const std::vector<Header>& headers, std::string_view name)
{
    std::vector<std::string_view> values;
    // Values keep the order of their lines, and a repeated header gives one entry per line, which
    // lets a caller detect duplicates.
    for (const auto& header : headers)
        if (sameIgnoringCase(header.name, name)) values.push_back(header.value);
    return values;
}

}  // namespace tunnel
