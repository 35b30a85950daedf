# The deployment values' checks as configuring a build runs them: values
# that fit give the definitions for deployment.cpp, every other one stops
# with a message naming the option and what it must be.
#
#   cmake -P tests/deployment_values.cmake
#
# Each case runs in a cmake of its own, since a refusal ends the script.
if(DEFINED GATEWAY)
  include(${CMAKE_CURRENT_LIST_DIR}/../cmake/deployment_check.cmake)
  tunnel_deployment_definitions(definitions "${GATEWAY}" "${DOMAIN}" "${PREFIX}")
  list(JOIN definitions " " text)
  message("${text}")
  return()
endif()

# name | gateway | domain | prefix | what the output holds (a refusal's text, or the definitions)
set(cases
  "defaults|tunnel.tarvelune.dev:8081|tarvelune.dev|tvt_|TUNNEL_DEFAULT_GATEWAY=\"tunnel.tarvelune.dev:8081\" TUNNEL_PUBLIC_DOMAIN=\"tarvelune.dev\" TUNNEL_SAMPLE_TOKEN_PREFIX=\"tvt_\""
  "own deployment|gw.example.test:8081|example.test|egt_|TUNNEL_DEFAULT_GATEWAY=\"gw.example.test:8081\" TUNNEL_PUBLIC_DOMAIN=\"example.test\" TUNNEL_SAMPLE_TOKEN_PREFIX=\"egt_\""
  "IPv6 literal|[2001:db8::1]:8081|example.test|tvt_|TUNNEL_DEFAULT_GATEWAY=\"[2001:db8::1]:8081\""
  "other port|gw.example.test:9000|example.test|tvt_|TUNNEL_DEFAULT_GATEWAY is \"gw.example.test:9000\": its port must be 8081"
  "port with a leading zero|gw.example.test:08081|example.test|tvt_|its port must be 8081"
  "no port|gw.example.test|example.test|tvt_|TUNNEL_DEFAULT_GATEWAY is \"gw.example.test\": it must be HOST:8081"
  "no host|:8081|example.test|tvt_|TUNNEL_DEFAULT_GATEWAY is \":8081\": it must be HOST:8081"
  "host with a quote|gw\"x:8081|example.test|tvt_|\"gw\"x\" is not a host name or an address"
  "host with a space|gw x:8081|example.test|tvt_|\"gw x\" is not a host name or an address"
  "bracketed text with a quote|[x\"y]:8081|example.test|tvt_|\"[x\"y]\" is not a host name or an address"
  "bracketed name|[gw.example.test]:8081|example.test|tvt_|\"[gw.example.test]\" is not a host name or an address"
  "empty brackets|[]:8081|example.test|tvt_|\"[]\" is not a host name or an address"
  "IPv4 literal|127.0.0.1:8081|example.test|tvt_|TUNNEL_DEFAULT_GATEWAY=\"127.0.0.1:8081\""
  "no domain|gw.example.test:8081||tvt_|TUNNEL_PUBLIC_DOMAIN is \"\": it must be a DNS name"
  "domain with a path|gw.example.test:8081|example.test/x|tvt_|TUNNEL_PUBLIC_DOMAIN is \"example.test/x\": it must be a DNS name"
  "domain with a trailing dot|gw.example.test:8081|example.test.|tvt_|it must be a DNS name"
  "domain with a port|gw.example.test:8081|example.test:8080|tvt_|TUNNEL_PUBLIC_DOMAIN is \"example.test:8080\": it must be a DNS name"
  "prefix too short|gw.example.test:8081|example.test|tv_|TUNNEL_SAMPLE_TOKEN_PREFIX is \"tv_\": it must be four characters"
  "prefix too long|gw.example.test:8081|example.test|tvtx_|TUNNEL_SAMPLE_TOKEN_PREFIX is \"tvtx_\": it must be four characters"
  "prefix without the underscore|gw.example.test:8081|example.test|tvtx|TUNNEL_SAMPLE_TOKEN_PREFIX is \"tvtx\": it must be four characters"
  "prefix of underscores|gw.example.test:8081|example.test|____|TUNNEL_SAMPLE_TOKEN_PREFIX=\"____\""
  "prefix with a quote|gw.example.test:8081|example.test|tv\"_|it must be four characters")

set(failures 0)
foreach(case IN LISTS cases)
  # Not a list: brackets (an IPv6 literal) would keep a list from splitting.
  if(NOT case MATCHES "^([^|]+)\\|([^|]*)\\|([^|]*)\\|([^|]*)\\|(.+)$")
    message(FATAL_ERROR "malformed case: ${case}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(gateway "${CMAKE_MATCH_2}")
  set(domain "${CMAKE_MATCH_3}")
  set(prefix "${CMAKE_MATCH_4}")
  set(expected "${CMAKE_MATCH_5}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DGATEWAY=${gateway} -DDOMAIN=${domain} -DPREFIX=${prefix}
                          -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake indents and may wrap a message; compare with single spaces.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expected MATCHES "TUNNEL_DEFAULT_GATEWAY=|TUNNEL_SAMPLE_TOKEN_PREFIX=")
    set(accepted TRUE)
  else()
    set(accepted FALSE)
  endif()
  string(FIND "${err}" "${expected}" at)
  if((accepted AND NOT status EQUAL 0) OR (NOT accepted AND status EQUAL 0) OR at EQUAL -1)
    message("FAILED: ${name}: status ${status}, expected \"${expected}\" in: ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} deployment value case(s) failed")
endif()
list(LENGTH cases count)
message("deployment values: ${count} cases as expected")
