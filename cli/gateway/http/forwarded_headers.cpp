/*
 * Rewrites a raw request head in one pass: forwardedHead copies it line by line, leaves out the
 * forwarded lines, and writes fresh ones from forwardedFields just before the empty line. The
 * visitor's earlier values come from the parsed head, not from the lines being dropped.
 */
#include "gateway/http/forwarded_headers.hpp"

#include "shared/ascii_case.hpp"

namespace tunnel {

namespace {

constexpr std::string_view forwardedFor = "X-Forwarded-For";
constexpr std::string_view forwardedProto = "X-Forwarded-Proto";

bool isForwardedLine(std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    return sameIgnoringCase(name, forwardedFor) || sameIgnoringCase(name, forwardedProto);
}

std::string forwardedFields(const RequestHead& parsed, std::string_view appended, std::string_view scheme)
{
    std::string out(forwardedFor);
    out += ": ";
    bool first = true;
    auto add = [&](std::string_view value) {
        if (value.empty()) return;
        if (!first) out += ", ";
        out += value;
        first = false;
    };
    for (std::string_view value : headerValues(parsed, forwardedFor)) add(value);
    add(appended);
    out += "\r\n";
    out += forwardedProto;
    out += ": ";
    out += scheme;
    out += "\r\n";
    return out;
}

}  // namespace

std::string forwardedHead(std::string_view head, const RequestHead& parsed, std::string_view appended,
                          std::string_view scheme)
{
    std::string out;
    // The visitor's values are already counted in head.size(); the 64 covers the 40 bytes of
    // names, separators and line ends, plus the scheme.
    out.reserve(head.size() + 64 + appended.size());
    bool requestLine = true;
    while (!head.empty()) {
        const auto lf = head.find('\n');
        const std::string_view line = head.substr(0, lf == std::string_view::npos ? head.size() : lf + 1);
        head.remove_prefix(line.size());
        if (line == "\r\n" || line == "\n") {
            out += forwardedFields(parsed, appended, scheme);
            out += line;
            // Whatever follows the empty line is copied unread, so text there that resembles a
            // header survives.
            out += head;
            return out;
        }
        if (requestLine || !isForwardedLine(line)) out += line;
        requestLine = false;
    }
    // Reached only when the head has no empty line; no forwarded fields are added then.
    return out;
}

}  // namespace tunnel
