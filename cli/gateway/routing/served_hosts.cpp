/*
 * Builds lists of the names and ports a listener answers to, and checks Host and Origin header
 * values against them. An Origin is cut down to what follows its scheme and then takes the same
 * path as a Host value, so both follow one set of rules. A value that cannot be split into name
 * and port matches nothing.
 */
#include "gateway/routing/served_hosts.hpp"

#include <optional>

#include "gateway/routing/names.hpp"
#include "shared/ascii_case.hpp"
#include "shared/connect.hpp"

namespace tunnel {

namespace {

constexpr unsigned short defaultHttpPort = 80;
constexpr unsigned short defaultHttpsPort = 443;

unsigned short defaultPort(bool tls) { return tls ? defaultHttpsPort : defaultHttpPort; }

struct HostAndPort {
    std::string_view name;
    std::optional<unsigned short> port;  // nothing: the scheme's own
};

// "name", "name:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<HostAndPort> splitHost(std::string_view text)
{
    HostAndPort out;
    std::string_view rest;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay in the name, as in the listed "[::1]": "[::1]:8081" splits into
        // "[::1]" and ":8081".
        out.name = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        out.name = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (out.name.empty()) return std::nullopt;
    if (rest.empty()) return out;
    // Reached only after a bracketed address: "[::1]x" is refused here.
    if (!rest.starts_with(':')) return std::nullopt;
    rest.remove_prefix(1);
    auto port = parsePort(rest);
    if (!port) return std::nullopt;
    out.port = *port;
    return out;
}

}  // namespace

std::string urlHost(std::string_view name, unsigned short port, bool tls)
{
    if (port == defaultPort(tls)) return std::string(name);
    return std::string(name) + ":" + std::to_string(port);
}

ServedHosts domainHosts(std::string_view domain, unsigned short port, bool tls)
{
    std::string name = lowerCased(domain);
    // One trailing dot is dropped, so "Example.com." is listed as "example.com" and "." alone
    // gives no host.
    if (name.ends_with('.')) name.pop_back();
    if (name.empty()) return {};
    return {{std::move(name), port, tls}};
}

ServedHosts localHosts(std::string_view domain, unsigned short port)
{
    ServedHosts hosts{{"localhost", port}, {"127.0.0.1", port}, {"[::1]", port}};
    for (auto& host : domainHosts(domain, port)) hosts.push_back(std::move(host));
    return hosts;
}

bool servesHost(const ServedHosts& hosts, std::string_view host)
{
    auto split = splitHost(host);
    if (!split) return false;
    // A missing port is filled in per entry: "localhost" counts as port 80 against a plain entry
    // and 443 against a tls one, so it does not match a plain entry on 8081.
    for (const auto& served : hosts)
        if (sameIgnoringCase(served.name, split->name) && served.port == split->port.value_or(defaultPort(served.tls)))
            return true;
    return false;
}

bool servesOrigin(const ServedHosts& hosts, std::string_view origin)
{
    for (const bool tls : {false, true}) {
        const std::string_view scheme = tls ? "https://" : "http://";
        if (origin.size() <= scheme.size() || !sameIgnoringCase(origin.substr(0, scheme.size()), scheme)) continue;
        ServedHosts sameScheme;
        for (const auto& host : hosts)
            if (host.tls == tls) sameScheme.push_back(host);
        return servesHost(sameScheme, origin.substr(scheme.size()));
    }
    return false;
}

}  // namespace tunnel
