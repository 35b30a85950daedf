// Values that belong to the deployment of the service, kept together.
#pragma once

#include <string_view>

namespace tunnel {

// The three values a deployment chooses are build options
// (TUNNEL_DEFAULT_GATEWAY, TUNNEL_PUBLIC_DOMAIN, TUNNEL_SAMPLE_TOKEN_PREFIX)
// and are defined in deployment.cpp alone, so that building a client for
// another gateway compiles one small file.

// The public gateway; also the address that alone may fall back to the
// developer's own machine.
extern const std::string_view defaultGatewayAddress;

// Where public URLs live and where the authorization page is served.
extern const std::string_view publicWebDomain;

// The local development gateway and the hosts it serves in local mode.
inline constexpr std::string_view localGatewayAddress = "localhost:8081";
inline constexpr std::string_view localAuthorizationHost = "localhost:3000";
inline constexpr std::string_view localPublicDomain = "localhost:8080";

// Prefix of the sample token in the usage text.
extern const std::string_view sampleTokenPrefix;

}  // namespace tunnel
