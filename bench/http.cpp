/*
 * Picks fields out of an HTTP head without copying: text results are views into the caller's
 * bytes, which must outlive them. headLength tells where the head ends; the caller cuts it there
 * and passes it to the other functions, where contentLength and closesAfter build on the header
 * lookup.
 */
#include "http.hpp"

#include <charconv>

namespace bench {

namespace {

bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::size_t> headLength(std::string_view bytes)
{
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
}

std::string_view startLine(std::string_view head)
{
    return trimBlanks(head.substr(0, head.find('\n')));
}

std::string_view startField(std::string_view head, int index)
{
    std::string_view line = startLine(head);
    // Each pass drops one field and its space: for index 1, "GET /small HTTP/1.1" becomes "/small
    // HTTP/1.1", which the return cuts to "/small".
    for (int i = 0; i < index; ++i) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return {};
        line.remove_prefix(space + 1);
    }
    return line.substr(0, line.find(' '));
}

std::optional<std::string_view> headerValue(std::string_view head, std::string_view name)
{
    // Begins at the end of the start line, so that line is not taken for a header.
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t next = head.find('\n', at + 1);
        const std::string_view line = head.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && sameLetters(trimBlanks(line.substr(0, colon)), name))
            return trimBlanks(line.substr(colon + 1));
        at = next;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parseCount(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so it must have reached the end of
    // the text: "12a" gives nothing, and neither does a sign or a value beyond 64 bits.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> contentLength(std::string_view head)
{
    auto value = headerValue(head, "Content-Length");
    if (!value) return std::nullopt;
    return parseCount(*value);
}

bool closesAfter(std::string_view head)
{
    auto connection = headerValue(head, "Connection");
    // The version is field 0 of a response and field 2 of a request, so both kinds of head work
    // here.
    const bool oldVersion = startField(head, 0) == "HTTP/1.0" || startField(head, 2) == "HTTP/1.0";
    if (connection && sameLetters(*connection, "close")) return true;
    if (connection && sameLetters(*connection, "keep-alive")) return false;
    return oldVersion;
}

}  // namespace bench
