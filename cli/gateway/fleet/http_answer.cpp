/*
 * Cuts one HTTP answer off the front of a buffer that may hold part of one or more than one. The
 * head is parsed first, and what it says about length or chunks decides where the body ends. While
 * bytes are missing the buffer stays as it was, so the caller appends what it reads next and calls
 * again, and parsing starts over from the head.
 */
#include "gateway/fleet/http_answer.hpp"

#include <charconv>
#include <string_view>

#include "shared/ascii_case.hpp"

namespace tunnel {

namespace {

struct Head {
    int status = 0;
    // Empty when the header is absent or its value is not a plain number.
    std::optional<std::size_t> length;
    bool chunked = false;
    bool closeAfter = false;
};

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::size_t> decimal(std::string_view text, int base = 10)
{
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "12x" is refused rather than read as 12. A number too large for size_t sets ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

Head parseHead(std::string_view head)
{
    Head out;
    const auto lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    // "HTTP/1.1 200" is 12 characters long, with the status at offsets 9 to 11. A shorter or
    // different line leaves status 0, which marks the head as malformed.
    if (!status.starts_with("HTTP/1.") || status.size() < 12) return out;
    out.status = static_cast<int>(decimal(status.substr(9, 3)).value_or(0));
    std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        // The head is passed without its final line break, so the last header finds none and ends
        // at the head's size; the step past it then ends the loop.
        const auto end = std::min(head.find("\r\n", at), head.size());
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (sameIgnoringCase(name, "content-length")) out.length = decimal(value);
        if (sameIgnoringCase(name, "transfer-encoding")) out.chunked = sameIgnoringCase(value, "chunked");
        if (sameIgnoringCase(name, "connection")) out.closeAfter = sameIgnoringCase(value, "close");
    }
    return out;
}

// The chunked body from `data`, and how many bytes it took; nothing
// while incomplete, a size past `data` when malformed.
std::optional<std::size_t> dechunk(std::string_view data, std::string& body)
{
    std::size_t at = 0;
    for (;;) {
        const auto lineEnd = data.find("\r\n", at);
        if (lineEnd == std::string_view::npos) return std::nullopt;
        std::string_view sizeText = data.substr(at, lineEnd - at);
        sizeText = sizeText.substr(0, sizeText.find(';'));
        const auto size = decimal(trimmed(sizeText), 16);
        // The bound also keeps the sums below from overflowing on a huge size.
        if (!size || *size > maxHttpAnswer) return data.size() + 1;
        at = lineEnd + 2;
        if (*size == 0) {
            // No trailers from etcd: the empty line ends the body.
            if (data.size() < at + 2) return std::nullopt;
            return at + 2;
        }
        // The two extra bytes are the line break after the chunk's data. For
        // "5\r\nhello\r\n0\r\n\r\n" the data starts at 3, the next size line at 10, and the whole
        // body takes 15 bytes.
        if (data.size() < at + *size + 2) return std::nullopt;
        body.append(data.substr(at, *size));
        at += *size + 2;
    }
}

}  // namespace

std::optional<HttpAnswer> takeHttpAnswer(std::string& unread)
{
    const auto headEnd = unread.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    const Head head = parseHead(std::string_view(unread).substr(0, headEnd));
    HttpAnswer answer{head.status, {}, head.closeAfter};
    // A view into `unread`, so the body must be copied out before the erase at the end.
    const std::string_view rest = std::string_view(unread).substr(headEnd + 4);
    std::size_t used = 0;
    // Chunks are looked at before the length, so when a head has both, the chunk sizes decide.
    if (head.status == 0 || (!head.chunked && !head.length)) {
        answer.closeAfter = true;  // no way to tell where it ends
        used = rest.size();
    } else if (head.chunked) {
        const auto taken = dechunk(rest, answer.body);
        // Chunks already decoded go away with the local answer; the next call decodes them again
        // from the untouched buffer.
        if (!taken) return std::nullopt;
        if (*taken > rest.size()) {
            answer = HttpAnswer{0, {}, true};
            used = rest.size();
        } else {
            used = *taken;
        }
    } else {
        if (rest.size() < *head.length) return std::nullopt;
        answer.body.assign(rest.substr(0, *head.length));
        used = *head.length;
    }
    // Only this answer's bytes go; what follows them is the start of the next one.
    unread.erase(0, headEnd + 4 + used);
    return answer;
}

}  // namespace tunnel
