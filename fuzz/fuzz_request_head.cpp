// A request head and the body behind it, as a visitor sends them to the
// public port: parsing, a whole URL as the target taken apart, framing,
// the forwarded headers and the counting of the body. The input is a head, a NUL, and the bytes that follow it.
#include "body_pieces.hpp"
#include "fuzz_support.hpp"
#include "gateway/http/absolute_target.hpp"
#include "gateway/http/forwarded_headers.hpp"
#include "gateway/http/http_head.hpp"
#include "gateway/http/request_framing.hpp"

using fuzzing::check;
using fuzzing::fedInPieces;
using namespace tunnel;

namespace {

void checkForwarded(std::string_view raw, const RequestHead& head)
{
    const std::string out = forwardedHead(raw, head, "192.0.2.1", "http");
    auto again = parseHead(out);
    check(again.has_value(), "the forwarded head parses");
    check(headerValues(*again, "X-Forwarded-Proto") == std::vector<std::string_view>{"http"},
          "one X-Forwarded-Proto, the gateway's");
    const auto forwardedFor = headerValues(*again, "X-Forwarded-For");
    check(forwardedFor.size() == 1 && forwardedFor.front().ends_with("192.0.2.1"),
          "one X-Forwarded-For, ending in the visitor");
    check(again->method == head.method && again->target == head.target, "the request line stays");
}

// A URL as the target comes out as a path and the URL's host as the one
// Host; any other target stays as it was.
void checkOriginForm(const std::string& raw)
{
    auto request = parseRequest(raw);
    const std::string target(request->head.target);
    auto rebuilt = inOriginForm(std::move(request));
    if (!rebuilt) return;
    const RequestHead& head = rebuilt->head;
    if (head.target == target) return;
    check(head.target.starts_with('/'), "a URL becomes a path");
    const auto hosts = headerValues(head, "Host");
    check(hosts.size() == 1 && target.find(hosts.front()) != std::string::npos, "one Host, the URL's");
    check(inOriginForm(parseRequest(rebuilt->text))->text == rebuilt->text, "a path stays a path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = fuzzing::asText(data, size);
    const auto nul = input.find('\0');
    const std::string raw(input.substr(0, nul));
    const std::string_view body = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
    auto head = parseHead(raw);
    if (!head) return 0;
    checkOriginForm(raw);
    if (raw.ends_with("\r\n\r\n") && raw.find("\r\n\r\n") == raw.size() - 4) checkForwarded(raw, *head);
    auto framing = requestFraming(*head);
    if (!framing) return 0;
    check(!(framing->kind == BodyKind::length && framing->length == 0), "an empty length is no body");
    if (framing->kind == BodyKind::rest) return 0;
    const BodyStep whole = fedInPieces(*framing, body, body.size() + 1);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
        const BodyStep split = fedInPieces(*framing, body, piece);
        check(split.taken == whole.taken && split.status == whole.status, "the end does not depend on the pieces");
    }
    if (framing->kind == BodyKind::length)
        check(whole.taken == std::min<std::uint64_t>(framing->length, body.size()), "a length takes its bytes");
    return 0;
}
