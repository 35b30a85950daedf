# Deployment values: the gateway a client dials by default and the public
# web domain of its tunnels and authorization page. The defaults are the
# service's own; a team running its own gateway builds its clients with its
# own (README, "Run your own gateway"):
#
#   cmake -DTUNNEL_DEFAULT_GATEWAY=tunnel.example.com:8081 -DTUNNEL_PUBLIC_DOMAIN=example.com ...
#
# They reach one source file, cli/tunnel/deployment.cpp, as definitions.

set(TUNNEL_DEFAULT_GATEWAY "tunnel.tarvelune.dev:8081" CACHE STRING
    "The gateway the client dials by default: HOST:8081")
set(TUNNEL_PUBLIC_DOMAIN "tarvelune.dev" CACHE STRING
    "The public web domain: tunnels at NAME.DOMAIN, the authorization page at DOMAIN")
set(TUNNEL_SAMPLE_TOKEN_PREFIX "tvt_" CACHE STRING
    "The prefix of the sample token in the usage text: four characters ending in _")

include(${CMAKE_CURRENT_LIST_DIR}/deployment_check.cmake)

tunnel_deployment_definitions(tunnel_deployment "${TUNNEL_DEFAULT_GATEWAY}" "${TUNNEL_PUBLIC_DOMAIN}"
                              "${TUNNEL_SAMPLE_TOKEN_PREFIX}")
