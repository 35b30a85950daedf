#include "gateway/routing/https_redirect.hpp"

#include "gateway/http/html.hpp"
#include "gateway/http/http_reply.hpp"
#include "gateway/routing/names.hpp"
#include "gateway/routing/served_hosts.hpp"

namespace tunnel {

namespace {

// The name in a Host value, without port and trailing dot, in lower case.
std::string hostName(std::string_view host)
{
    std::string name = lowerCased(host.substr(0, host.find(':')));
    if (name.ends_with('.')) name.pop_back();
    return name;
}

// The host the redirect names, built only from what was checked: the
// domain itself, or with -redirect-http one tunnel label under it;
// nothing for any other host (a Host such as "evil.example/.DOMAIN" ends
// in the domain but names no tunnel).
std::optional<std::string> redirectHost(const Config& config, std::string_view host)
{
    const std::string domain = hostName(config.domain);
    const std::string name = hostName(host);
    if (name == domain) return domain;
    if (!config.redirectHttp || !name.ends_with("." + domain)) return std::nullopt;
    auto label = subdomainFromHost(host, config.domain);
    if (!label) return std::nullopt;
    return *label + "." + domain;
}

// The target as the Location carries it: an origin-form path of visible
// ASCII only, else the root; nothing the visitor sent can end the header
// line or point the URL at another host.
std::string checkedTarget(std::string_view target)
{
    if (!target.starts_with('/')) return "/";
    for (char c : target)
        if (c <= ' ' || c >= 127) return "/";
    return std::string(target);
}

}  // namespace

std::optional<std::string> httpsRedirect(const Config& config, const Request& request)
{
    if (!tlsEnabled(config)) return std::nullopt;
    const RequestHead* head = &request.head;
    auto hosts = headerValues(*head, "Host");
    if (hosts.size() != 1) return std::nullopt;
    const auto host = redirectHost(config, hosts.front());
    if (!host) return std::nullopt;
    const std::string url = "https://" + urlHost(*host, config.httpsPort, true) + checkedTarget(head->target);
    return pageResponse(308, "Moved to HTTPS",
                        "<p>This address is served over HTTPS: <a href=\"" + escapeHtml(url) + "\">" +
                            escapeHtml(url) + "</a>.</p>\n",
                        "Location: " + url + "\r\n");
}

}  // namespace tunnel
