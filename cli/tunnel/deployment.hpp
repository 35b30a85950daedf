// Values that belong to the deployment of the service, kept together.
#pragma once

#include <string_view>

namespace tunnel {

// The public gateway; also the address that alone may fall back to the
// developer's own machine.
inline constexpr std::string_view defaultGatewayAddress = "tunnel.tarvelune.dev:8081";

// Where public URLs live and where the authorization page is served.
inline constexpr std::string_view publicWebDomain = "tarvelune.dev";

// The local development gateway and the hosts it serves in local mode.
inline constexpr std::string_view localGatewayAddress = "localhost:8081";
inline constexpr std::string_view localAuthorizationHost = "localhost:3000";
inline constexpr std::string_view localPublicDomain = "localhost:8080";

// Prefix of the sample token in the usage text.
inline constexpr std::string_view sampleTokenPrefix = "tvt_";

}  // namespace tunnel
