/*
 * Rewrites an answer head only when a Set-Cookie in it carries a Domain wider than the tunnel's
 * own host. headForVisitor first scans the cookies with needsChange and builds a new head only
 * after a hit. Scan and rewrite both judge an attribute through keepsAttribute, so they cannot
 * disagree about what has to go.
 */
#include "gateway/http/set_cookie.hpp"

#include "gateway/routing/names.hpp"
#include "shared/ascii_case.hpp"

namespace tunnel {

namespace {

// The attribute's name, before any '='.
std::string_view attributeName(std::string_view attribute)
{
    return trimSpaces(attribute.substr(0, attribute.find('=')));
}

bool isDomainAttribute(std::string_view attribute) { return sameIgnoringCase(attributeName(attribute), "Domain"); }

bool keepsAttribute(std::string_view attribute, std::string_view name, std::string_view domain)
{
    if (!isDomainAttribute(attribute)) return true;
    const auto equals = attribute.find('=');
    const std::string_view value = equals == std::string_view::npos ? "" : trimSpaces(attribute.substr(equals + 1));
    return cookieDomainIsTunnels(value, name, domain);
}

bool needsChange(std::string_view value, std::string_view name, std::string_view domain)
{
    // Starts after the first semicolon, so the cookie's own name and value are never taken for an
    // attribute, even in a cookie named Domain.
    for (;;) {
        const auto semicolon = value.find(';');
        if (semicolon == std::string_view::npos) return false;
        value.remove_prefix(semicolon + 1);
        if (!keepsAttribute(value.substr(0, value.find(';')), name, domain)) return true;
    }
}

}  // namespace

bool cookieDomainIsTunnels(std::string_view value, std::string_view name, std::string_view domain)
{
    if (value.starts_with('.')) value.remove_prefix(1);
    // Refuses anything but letters, digits, hyphens and dots before the host lookup, so a value
    // with a port, such as app.example.com:80, never counts as the tunnel's host.
    for (char c : value) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.';
        if (!plain) return false;
    }
    const auto named = subdomainFromHost(value, domain);
    return named && *named == name;
}

std::string cookieForTunnel(std::string_view value, std::string_view name, std::string_view domain)
{
    auto semicolon = value.find(';');
    // For tunnel app under example.com, "id=1; Domain=example.com; Path=/" becomes "id=1; Path=/":
    // kept pieces are copied untrimmed, with their leading space.
    std::string out(value.substr(0, semicolon));
    while (semicolon != std::string_view::npos) {
        value.remove_prefix(semicolon + 1);
        semicolon = value.find(';');
        const std::string_view attribute = value.substr(0, semicolon);
        if (!keepsAttribute(attribute, name, domain)) continue;
        out += ';';
        out.append(attribute);
    }
    return out;
}

std::optional<std::string> headForVisitor(std::string_view text, const AnswerHead& head, std::string_view name,
                           std::string_view domain)
{
    bool change = false;
    for (const auto& header : head.headers)
        if (sameIgnoringCase(header.name, "Set-Cookie") && needsChange(header.value, name, domain)) change = true;
    if (!change) return std::nullopt;
    // Keeps the status line as received, up to and including its line feed; the headers follow in
    // their old order, each written anew as "name: value".
    std::string out(text.substr(0, text.find('\n') + 1));
    for (const auto& header : head.headers) {
        out.append(header.name);
        out += ": ";
        if (sameIgnoringCase(header.name, "Set-Cookie")) out += cookieForTunnel(header.value, name, domain);
        else out.append(header.value);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace tunnel
