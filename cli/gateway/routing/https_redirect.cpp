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

bool belongsOnHttps(const Config& config, const std::string& name)
{
    const std::string domain = hostName(config.domain);
    if (name == domain) return true;
    return config.redirectHttp && name.ends_with("." + domain) && name.size() > domain.size() + 1;
}

}  // namespace

std::optional<std::string> httpsRedirect(const Config& config, const Request& request)
{
    if (!tlsEnabled(config)) return std::nullopt;
    const RequestHead* head = &request.head;
    auto hosts = headerValues(*head, "Host");
    if (hosts.size() != 1) return std::nullopt;
    const std::string name = hostName(hosts.front());
    if (!belongsOnHttps(config, name)) return std::nullopt;
    const std::string target = head->target.starts_with('/') ? std::string(head->target) : "/";
    const std::string url = "https://" + urlHost(name, config.httpsPort, true) + target;
    return pageResponse(308, "Moved to HTTPS",
                        "<p>This address is served over HTTPS: <a href=\"" + escapeHtml(url) + "\">" +
                            escapeHtml(url) + "</a>.</p>\n",
                        "Location: " + url + "\r\n");
}

}  // namespace tunnel
