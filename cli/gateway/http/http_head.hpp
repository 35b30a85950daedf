// Just enough HTTP/1.x to route a request: reading a bounded request head
// (and a bounded body), and finding the request line and headers in it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/asio_compat.hpp"
#include "shared/line_reader.hpp"

namespace tunnel {

inline constexpr std::size_t requestHeadLimit = 64 * 1024;

enum class HeadStatus {
    complete,
    tooLarge,  // `limit` bytes came without the empty line that ends a head
    failed,    // the stream ended or failed first
};

struct HeadRead {
    HeadStatus status = HeadStatus::failed;
    std::string head;  // request line and header lines, the empty line included
};

// The head the reader holds whole (most heads come in one piece), at most
// `limit` bytes, taken from it; nothing when it holds no whole head.
// Whatever the reader holds beyond it (the start of a body) stays there.
std::optional<std::string> takeWholeHead(LineReader& reader, std::size_t limit);

// "\n" or "\r\n": the line that ends a head.
bool isBlankLine(std::string_view line);

// Without the spaces and tabs HTTP allows around a value.
std::string_view trimSpaces(std::string_view text);

// Exactly `length` bytes; nothing when the stream ends or fails first.
Task<std::optional<std::string>> readBody(LineReader& reader, std::size_t length);

struct Header {
    std::string_view name;
    std::string_view value;  // without surrounding spaces and tabs
};

// Views into the head it was parsed from.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    std::vector<Header> headers;
};

// True when every line of `head` ends in CR LF or LF and holds no control
// byte but tab: a CR elsewhere, a NUL or another control would be read as
// a line's end by some servers and not by others, so a header could be
// slipped past the one that checks heads.
bool hasCleanLines(std::string_view head);

// Nothing for a malformed head: lines that are not clean (see
// hasCleanLines), a request line that is not three fields
// separated by single spaces, a header line without a name and a colon, or
// a folded header line.
std::optional<RequestHead> parseHead(std::string_view head);

// Every value of the headers named `name`, compared without letter case.
std::vector<std::string_view> headerValues(const RequestHead& head, std::string_view name);

// Every value of the headers named `name` in `headers`.
std::vector<std::string_view> headerValues(const std::vector<Header>& headers, std::string_view name);

// An answer's status line and headers, as views into the head's text.
struct AnswerHead {
    std::string_view version;
    int status = 0;
    std::vector<Header> headers;
};

// Nothing for a malformed answer head: lines that are not clean (see
// hasCleanLines), a status line that is not "HTTP/1.x", a space and three
// digits (then a space and any reason, or nothing), or header lines as
// parseHead refuses them.
std::optional<AnswerHead> parseAnswerHead(std::string_view head);

// A request head as read and parsed, once: `head` points into `text`, so a
// Request stays where it was made and is passed on by pointer.
struct Request {
    std::string text;
    RequestHead head;
};

// Nothing for a malformed head (see parseHead).
std::unique_ptr<const Request> parseRequest(std::string text);

}  // namespace tunnel
