# Checking deployment values (cmake/deployment.cmake); a file of its own so
# a test can run the checks in script mode.

# Sets `out` to the compile definitions for deployment.cpp, after checking
# the values; a value that does not fit stops the configuration.
function(tunnel_deployment_definitions out gateway domain prefix)
  # A DNS name: letters, digits, hyphens and inner dots.
  set(dns_name "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?")
  if(NOT gateway MATCHES "^(.+):([0-9]+)$")
    message(FATAL_ERROR "TUNNEL_DEFAULT_GATEWAY is \"${gateway}\": it must be HOST:8081")
  endif()
  set(host "${CMAKE_MATCH_1}")
  set(port "${CMAKE_MATCH_2}")
  if(NOT port STREQUAL "8081")
    message(FATAL_ERROR "TUNNEL_DEFAULT_GATEWAY is \"${gateway}\": its port must be 8081, the port every "
                        "client and gateway of this protocol use (only the host is yours to choose)")
  endif()
  if(NOT host MATCHES "^${dns_name}$" AND NOT host MATCHES "^\\[[0-9A-Fa-f:.]+\\]$")
    message(FATAL_ERROR "TUNNEL_DEFAULT_GATEWAY is \"${gateway}\": \"${host}\" is not a host name "
                        "or an address")
  endif()
  if(NOT domain MATCHES "^${dns_name}$")
    message(FATAL_ERROR "TUNNEL_PUBLIC_DOMAIN is \"${domain}\": it must be a DNS name such as example.com")
  endif()
  if(NOT prefix MATCHES "^[A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-]_$")
    message(FATAL_ERROR "TUNNEL_SAMPLE_TOKEN_PREFIX is \"${prefix}\": it must be four characters: three "
                        "letters, digits, hyphens or underscores, then an underscore, such as tvt_")
  endif()
  set(${out} "TUNNEL_DEFAULT_GATEWAY=\"${gateway}\"" "TUNNEL_PUBLIC_DOMAIN=\"${domain}\""
             "TUNNEL_SAMPLE_TOKEN_PREFIX=\"${prefix}\"" PARENT_SCOPE)
endfunction()
