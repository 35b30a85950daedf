#include "gateway/http/request_framing.hpp"

#include <algorithm>
#include <vector>

#include "shared/ascii_case.hpp"
#include "shared/numbers.hpp"

namespace tunnel {

namespace {

// Hex digits beyond this would overflow the count, and no real chunk
// needs them.
constexpr unsigned chunkSizeDigits = 15;

// The comma-separated elements of every value, trimmed, in order.
std::vector<std::string_view> listElements(const std::vector<std::string_view>& values)
{
    std::vector<std::string_view> out;
    for (std::string_view value : values) {
        for (;;) {
            const auto comma = value.find(',');
            out.push_back(trimSpaces(value.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return out;
}

// One length however often it is repeated; nothing when they differ.
std::optional<std::uint64_t> agreedLength(const std::vector<std::string_view>& values)
{
    std::optional<std::uint64_t> length;
    for (std::string_view element : listElements(values)) {
        auto value = parseDecimal(element);
        if (!value || (length && *length != *value)) return std::nullopt;
        length = value;
    }
    return length;
}

bool hasToken(const std::vector<std::string_view>& values, std::string_view token)
{
    const auto elements = listElements(values);
    return std::any_of(elements.begin(), elements.end(),
                       [token](std::string_view element) { return sameIgnoringCase(element, token); });
}

// The codings must end in exactly one "chunked".
bool endsInChunked(const std::vector<std::string_view>& values)
{
    const auto codings = listElements(values);
    const auto chunked = std::count_if(codings.begin(), codings.end(),
                                       [](std::string_view coding) { return sameIgnoringCase(coding, "chunked"); });
    return chunked == 1 && sameIgnoringCase(codings.back(), "chunked");
}

// One byte of a chunked body outside a chunk's data; false when it breaks
// the framing.
bool chunkByte(BodyProgress& p, char c)
{
    switch (p.chunk) {
    case ChunkState::size:
        if (c == '\r' || c == ';') {
            if (p.sizeDigits == 0) return false;
            p.chunk = c == '\r' ? ChunkState::sizeEnd : ChunkState::extension;
            return true;
        }
        if (hexDigitValue(c) < 0 || ++p.sizeDigits > chunkSizeDigits) return false;
        p.remaining = p.remaining * 16 + static_cast<std::uint64_t>(hexDigitValue(c));
        return true;
    case ChunkState::extension:
        if (c == '\r') p.chunk = ChunkState::sizeEnd;
        return c != '\n';
    case ChunkState::sizeEnd:
        if (c != '\n') return false;
        p.lineBytes = 0;
        p.chunk = p.remaining == 0 ? ChunkState::lineStart : ChunkState::data;
        return true;
    case ChunkState::dataCr:
        p.chunk = ChunkState::dataLf;
        return c == '\r';
    case ChunkState::dataLf:
        p.chunk = ChunkState::size;
        p.sizeDigits = 0;
        p.lineBytes = 0;
        return c == '\n';
    case ChunkState::lineStart:
        p.chunk = c == '\r' ? ChunkState::lineStartLf : ChunkState::trailer;
        return c != '\n';
    case ChunkState::trailer:
        if (c == '\r') p.chunk = ChunkState::trailerLf;
        return c != '\n';
    case ChunkState::trailerLf:
        p.chunk = ChunkState::lineStart;
        return c == '\n';
    case ChunkState::lineStartLf:
    case ChunkState::data:
        break;
    }
    return false;
}

// The limit on a line's bytes: chunk-size lines each, trailers together.
bool withinLineLimit(const BodyProgress& p)
{
    const bool inTrailers = p.chunk == ChunkState::lineStart || p.chunk == ChunkState::trailer ||
                            p.chunk == ChunkState::trailerLf || p.chunk == ChunkState::lineStartLf;
    return p.lineBytes <= (inTrailers ? trailerLimit : chunkLineLimit);
}

BodyStep advanceChunked(BodyProgress& p, std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (p.chunk == ChunkState::data) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(p.remaining, bytes.size() - at));
            at += take;
            p.remaining -= take;
            if (p.remaining == 0) p.chunk = ChunkState::dataCr;
            continue;
        }
        const char c = bytes[at++];
        if (p.chunk == ChunkState::lineStartLf) {
            if (c != '\n') return {at - 1, BodyStatus::broken};
            p.framing.kind = BodyKind::none;
            return {at, BodyStatus::done};
        }
        ++p.lineBytes;
        // The byte that breaks the framing is not the body's.
        if (!chunkByte(p, c) || !withinLineLimit(p)) return {at - 1, BodyStatus::broken};
    }
    return {at, BodyStatus::more};
}

}  // namespace

std::optional<Framing> requestFraming(const RequestHead& head)
{
    const auto lengths = headerValues(head, "Content-Length");
    const auto codings = headerValues(head, "Transfer-Encoding");
    if (!lengths.empty() && !codings.empty()) return std::nullopt;
    if (!codings.empty() && !endsInChunked(codings)) return std::nullopt;
    std::optional<std::uint64_t> length;
    if (!lengths.empty() && !(length = agreedLength(lengths))) return std::nullopt;
    if (!codings.empty()) return Framing{BodyKind::chunked, 0};
    if (length && *length > 0) return Framing{BodyKind::length, *length};
    return Framing{};
}

namespace {

// A version before HTTP/1.1: no interim answers, no keep-alive unless asked.
bool beforeHttp11(std::string_view version) { return version == "HTTP/1.0" || version == "HTTP/0.9"; }

}  // namespace

bool asksToSwitch(const RequestHead& head) { return head.method == "CONNECT" || !headerValues(head, "Upgrade").empty(); }

AnswerFor answerFor(const RequestHead& head)
{
    AnswerFor asked{head.method == "HEAD", !headerValues(head, "Upgrade").empty(), head.method == "CONNECT"};
    asked.expectsContinue = hasToken(headerValues(head, "Expect"), "100-continue");
    asked.http10 = beforeHttp11(head.version);
    return asked;
}

namespace {

bool lastOnItsConnection(std::string_view version, const std::vector<Header>& headers)
{
    const auto connection = headerValues(headers, "Connection");
    if (hasToken(connection, "close")) return true;
    return beforeHttp11(version) && !hasToken(connection, "keep-alive");
}

// A 1xx has no body, so a length or a coding in one has no meaning the
// gateway and a proxy in front are sure to share: a proxy that took the
// 1xx for the whole answer would pool the connection, and the next
// visitor's request would get what the tunnel wrote after it. A 100 only
// continues a request that waits for it (RFC 9110 §10.1.1), and HTTP/1.0
// visitors know no 1xx at all.
std::optional<AnswerFraming> interimAnswer(const AnswerHead& head, AnswerFor asked)
{
    if (!headerValues(head.headers, "Content-Length").empty() ||
        !headerValues(head.headers, "Transfer-Encoding").empty())
        return std::nullopt;
    const bool passed = !asked.http10 && (head.status != 100 || asked.expectsContinue);
    return AnswerFraming{passed ? AnswerKind::interim : AnswerKind::dropped, Framing{}};
}

AnswerFraming finalAnswer(BodyKind kind, std::uint64_t length, const AnswerHead& head)
{
    return AnswerFraming{AnswerKind::final, Framing{kind, length}, lastOnItsConnection(head.version, head.headers)};
}

}  // namespace

bool lastRequest(const RequestHead& head) { return lastOnItsConnection(head.version, head.headers); }

std::optional<AnswerFraming> answerFraming(const AnswerHead& head, AnswerFor asked)
{
    const int status = head.status;
    if (status == 101) {
        if (!asked.upgrade || asked.connect) return std::nullopt;
        return AnswerFraming{AnswerKind::switched, Framing{}};
    }
    if (status < 200) return interimAnswer(head, asked);
    if (asked.connect && status < 300) return AnswerFraming{AnswerKind::switched, Framing{}};
    const auto lengths = headerValues(head.headers, "Content-Length");
    const auto codings = headerValues(head.headers, "Transfer-Encoding");
    if (!lengths.empty() && !codings.empty()) return std::nullopt;
    std::optional<std::uint64_t> length;
    if (!lengths.empty() && !(length = agreedLength(lengths))) return std::nullopt;
    if (asked.head || status == 204 || status == 304) return finalAnswer(BodyKind::none, 0, head);
    // A coding other than a final chunked leaves the close as the end.
    if (!codings.empty()) return finalAnswer(endsInChunked(codings) ? BodyKind::chunked : BodyKind::rest, 0, head);
    if (!length) return finalAnswer(BodyKind::rest, 0, head);
    return finalAnswer(*length == 0 ? BodyKind::none : BodyKind::length, *length, head);
}

BodyProgress startBody(Framing framing)
{
    BodyProgress progress;
    progress.framing = framing;
    progress.remaining = framing.kind == BodyKind::length ? framing.length : 0;
    return progress;
}

BodyStep advanceBody(BodyProgress& progress, std::string_view bytes)
{
    switch (progress.framing.kind) {
    case BodyKind::none: return {0, BodyStatus::done};
    case BodyKind::rest: return {bytes.size(), BodyStatus::more};
    case BodyKind::length: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(progress.remaining, bytes.size()));
        progress.remaining -= take;
        if (progress.remaining == 0) progress.framing.kind = BodyKind::none;
        return {take, progress.remaining == 0 ? BodyStatus::done : BodyStatus::more};
    }
    case BodyKind::chunked: return advanceChunked(progress, bytes);
    }
    return {0, BodyStatus::broken};
}

}  // namespace tunnel
