#include "gateway/http/absolute_target.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "shared/ascii_case.hpp"
#include "shared/connect.hpp"

namespace tunnel {

namespace {

struct AbsoluteTarget {
    std::string_view authority;
    // The path and query as an origin-form target: "/" first when the
    // URL's path is empty. Kept as views (GCC 12's -O3 sees an overflow
    // that cannot happen in a string joined from them).
    bool rootAdded = false;
    std::string_view path;
};

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isV6Char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// NAME or [V6], then ":PORT" if any: what a Host header may carry. User
// information, percent-encoding and the sub-delimiters a URI allows in a
// name name no tunnel, and would only reach the local server's Host.
bool wellFormedAuthority(std::string_view authority)
{
    std::string_view rest = authority;
    std::size_t hostEnd = 0;
    if (rest.starts_with('[')) {
        hostEnd = rest.find(']');
        if (hostEnd == std::string_view::npos || hostEnd < 2) return false;
        for (char c : rest.substr(1, hostEnd - 1))
            if (!isV6Char(c)) return false;
        ++hostEnd;
    } else {
        while (hostEnd < rest.size() && isNameChar(rest[hostEnd])) ++hostEnd;
        if (hostEnd == 0) return false;
    }
    rest.remove_prefix(hostEnd);
    if (rest.empty()) return true;
    return rest.starts_with(':') && parsePort(rest.substr(1)).has_value();
}

// "http://AUTHORITY/PATH?QUERY" (either scheme in any letter case);
// nothing for anything else.
std::optional<AbsoluteTarget> splitAbsolute(std::string_view target)
{
    const auto schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = target.substr(0, schemeEnd);
    if (!sameIgnoringCase(scheme, "http") && !sameIgnoringCase(scheme, "https")) return std::nullopt;
    std::string_view rest = target.substr(schemeEnd + 3);
    const auto pathStart = rest.find_first_of("/?#");
    AbsoluteTarget out;
    out.authority = rest.substr(0, pathStart);
    const std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    if (!wellFormedAuthority(out.authority) || path.find('#') != std::string_view::npos) return std::nullopt;
    out.rootAdded = !path.starts_with('/');
    out.path = path;
    return out;
}

bool isHostLine(std::string_view line)
{
    const auto colon = line.find(':');
    return colon != std::string_view::npos && sameIgnoringCase(line.substr(0, colon), "Host");
}

// The next line of `text`, its line end included; advances `text`.
std::string_view takeLine(std::string_view& text)
{
    const auto lf = text.find('\n');
    const std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
    text.remove_prefix(line.size());
    return line;
}

// The head with its request line's target and its Host replaced: the
// URL's host goes where the first Host was, else before the empty line.
std::string rebuiltHead(std::string_view text, const RequestHead& head, const AbsoluteTarget& target)
{
    std::string out;
    out.reserve(text.size() + target.authority.size());
    const std::string_view firstLine = takeLine(text);
    out.append(head.method).append(" ").append(target.rootAdded ? "/" : "").append(target.path);
    out.append(" ").append(head.version);
    out += firstLine.ends_with("\r\n") ? "\r\n" : "\n";
    const std::string host = "Host: " + std::string(target.authority) + "\r\n";
    bool hostWritten = false;
    while (!text.empty()) {
        const std::string_view line = takeLine(text);
        const bool last = line == "\r\n" || line == "\n";
        if (!hostWritten && (last || isHostLine(line))) {
            out += host;
            hostWritten = true;
        }
        if (!isHostLine(line)) out += line;
    }
    // A head cut before its empty line (never one the gateway read whole).
    if (!hostWritten) {
        if (!out.ends_with('\n')) out += "\r\n";
        out += host;
    }
    return out;
}

}  // namespace

std::unique_ptr<const Request> inOriginForm(std::unique_ptr<const Request> request)
{
    const RequestHead& head = request->head;
    const std::string_view target = head.target;
    if (target.starts_with('/') || target == "*" || head.method == "CONNECT") return request;
    const auto absolute = splitAbsolute(target);
    if (!absolute || headerValues(head, "Host").size() > 1) return nullptr;
    return parseRequest(rebuiltHead(request->text, head, *absolute));
}

}  // namespace tunnel
