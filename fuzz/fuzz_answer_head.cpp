// An answer head and the body behind it, as a tunnel sends them back:
// parsing, framing for what its request asked, the Set-Cookie rewriting
// and the counting of the body. The input is one byte for the request
// (bit 0: HEAD, bit 1: Upgrade, bit 2: CONNECT, bit 3: Expect:
// 100-continue, bit 4: HTTP/1.0), the head, a NUL, and the bytes that
// follow it.
#include <algorithm>

#include "body_pieces.hpp"
#include "fuzz_support.hpp"
#include "gateway/http/http_head.hpp"
#include "gateway/http/request_framing.hpp"
#include "gateway/http/set_cookie.hpp"

using fuzzing::check;
using fuzzing::fedInPieces;
using namespace tunnel;

namespace {

bool hasControlInLine(std::string_view text)
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
    }
    return false;
}

// What the visitor gets parses as the same answer, with every cookie's
// Domain the tunnel's own.
void checkShown(std::string_view raw, const AnswerHead& head)
{
    const auto rebuilt = headForVisitor(raw, head, "known", "example.test");
    const std::string shown = rebuilt ? *rebuilt : std::string(raw);
    auto again = parseAnswerHead(shown);
    check(again.has_value(), "the head the visitor gets parses");
    check(again->status == head.status, "the status stays");
    check(again->headers.size() == head.headers.size(), "no header is added or lost");
    for (std::string_view cookie : headerValues(again->headers, "Set-Cookie")) {
        check(cookieForTunnel(cookie, "known", "example.test") == cookie, "every cookie left is the tunnel's own");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const AnswerFor asked{(data[0] & 1) != 0, (data[0] & 2) != 0, (data[0] & 4) != 0, (data[0] & 8) != 0,
                          (data[0] & 16) != 0};
    const std::string_view input = fuzzing::asText(data + 1, size - 1);
    const auto nul = input.find('\0');
    const std::string raw(input.substr(0, nul));
    const std::string_view body = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
    auto head = parseAnswerHead(raw);
    if (!head) return 0;
    check(!hasControlInLine(raw), "no head with a control byte inside a line parses");
    check(head->status >= 100 && head->status <= 999, "a three-digit status");
    checkShown(raw, *head);
    auto framing = answerFraming(*head, asked);
    if (!framing) return 0;
    check(framing->kind != AnswerKind::switched || asked.upgrade || asked.connect, "no switch unasked");
    if (framing->kind == AnswerKind::interim || framing->kind == AnswerKind::dropped)
        check(headerValues(head->headers, "Content-Length").empty() &&
                  headerValues(head->headers, "Transfer-Encoding").empty(),
              "no 1xx with a length or a coding is framed");
    if (framing->kind == AnswerKind::interim)
        check(!asked.http10 && (head->status != 100 || asked.expectsContinue), "a 1xx passed on was asked for");
    if (asked.head || head->status == 204 || head->status == 304 || framing->kind != AnswerKind::final)
        check(framing->body.kind == BodyKind::none, "no body where none may be");
    const BodyStep whole = fedInPieces(framing->body, body, body.size() + 1);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
        const BodyStep split = fedInPieces(framing->body, body, piece);
        check(split.taken == whole.taken && split.status == whole.status, "the end does not depend on the pieces");
    }
    if (framing->body.kind == BodyKind::rest) check(whole.taken == body.size(), "to the close takes everything");
    return 0;
}
