// Subdomain names: which ones a tunnel may ask for, fresh readable ones for
// "random", and finding the tunnel's name in a public request's Host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/ascii_case.hpp"

namespace tunnel {

inline constexpr std::string_view randomSubdomain = "random";

// One DNS label as a tunnel name: 1 to 63 lower-case letters, digits and
// hyphens, neither starting nor ending with a hyphen.
bool isDnsLabel(std::string_view name);

// Why `name` cannot be a tunnel's name, in the words of the client's
// -subdomain option, with a name that can when one follows from it
// ("My App" -> my-app).
std::string invalidSubdomainText(std::string_view name);

// adjective-noun-NNNN, e.g. "brave-otter-0412".
std::string readableName();

// The tunnel name in a Host header value: NAME.localhost or NAME.DOMAIN,
// each with an optional :port, in any letter case, with or without a
// trailing dot. Nothing when the host names no tunnel.
std::optional<std::string> subdomainFromHost(std::string_view host, std::string_view domain);

}  // namespace tunnel
