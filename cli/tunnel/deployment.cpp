// The deployment values, from the build (CMakeLists.txt checks them when
// it is configured; the checks below hold for any other way of building).
#include "tunnel/deployment.hpp"

#if !defined(TUNNEL_DEFAULT_GATEWAY) || !defined(TUNNEL_PUBLIC_DOMAIN) || !defined(TUNNEL_SAMPLE_TOKEN_PREFIX)
#error "define TUNNEL_DEFAULT_GATEWAY, TUNNEL_PUBLIC_DOMAIN and TUNNEL_SAMPLE_TOKEN_PREFIX as string literals"
#endif

namespace tunnel {

static_assert(std::string_view(TUNNEL_DEFAULT_GATEWAY).ends_with(":8081"), "the default gateway's port is 8081");
static_assert(std::string_view(TUNNEL_DEFAULT_GATEWAY).size() > 5, "the default gateway needs a host");
static_assert(!std::string_view(TUNNEL_PUBLIC_DOMAIN).empty(), "the public web domain is needed");
static_assert(std::string_view(TUNNEL_SAMPLE_TOKEN_PREFIX).size() == 4 &&
                  std::string_view(TUNNEL_SAMPLE_TOKEN_PREFIX).ends_with('_'),
              "the sample token's prefix is four characters ending in an underscore");

// Initialised as constants, so other files' static initialisers may read them.
constinit const std::string_view defaultGatewayAddress = TUNNEL_DEFAULT_GATEWAY;
constinit const std::string_view publicWebDomain = TUNNEL_PUBLIC_DOMAIN;
constinit const std::string_view sampleTokenPrefix = TUNNEL_SAMPLE_TOKEN_PREFIX;

}  // namespace tunnel
