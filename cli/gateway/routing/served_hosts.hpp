// Which host names a port of the gateway answers to. A page that changes
// what the gateway does must not answer a request meant for some other
// name: a web site that points its own name at this machine (DNS
// rebinding) would otherwise reach it from the developer's browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

struct ServedHost {
    std::string name;  // lower case; an IPv6 address in brackets
    unsigned short port = 0;
    bool tls = false;  // reached over https, where a URL leaves out 443 instead of 80
};
using ServedHosts = std::vector<ServedHost>;

// NAME:PORT as a browser writes it in a URL: NAME alone when PORT is 80
// (443 with `tls`).
std::string urlHost(std::string_view name, unsigned short port, bool tls = false);

// `domain` on `port`; none when `domain` is empty.
ServedHosts domainHosts(std::string_view domain, unsigned short port, bool tls = false);

// localhost, 127.0.0.1, [::1] and, when not empty, `domain`, each on `port`.
ServedHosts localHosts(std::string_view domain, unsigned short port);

// True when a Host header value names one of `hosts`: NAME:PORT, or NAME
// alone when PORT is 80 (443 for a host reached over https). Letter case
// does not matter.
bool servesHost(const ServedHosts& hosts, std::string_view host);

// True when an Origin header value is "http://" (or, for hosts reached over
// https, "https://") followed by a host that servesHost accepts, and
// nothing else ("null" is never served).
bool servesOrigin(const ServedHosts& hosts, std::string_view origin);

}  // namespace tunnel
