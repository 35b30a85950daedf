// Plain http requests that belong on https once the gateway has a
// certificate: the domain's own pages always (the approval page carries
// the operator's token), and with -redirect-http the tunnels under the
// domain too. Loopback names stay on http: no certificate covers them, and
// their traffic never leaves the machine.
#pragma once

#include <optional>
#include <string>

#include "gateway/config.hpp"
#include "gateway/http/http_head.hpp"

namespace tunnel {

// The 308 response that sends the request to the same host and target on
// the https port; nothing when the request stays on http (or is not valid
// enough to say, which its own page then tells).
std::optional<std::string> httpsRedirect(const Config& config, const Request& request);

}  // namespace tunnel
