// The texts shown where a message prints an error: short, lower-case, and
// naming the addresses involved, e.g.
//   dial tcp 127.0.0.1:3000: connect: connection refused
//   dial tcp: lookup nosuch.invalid: no such host
//   read tcp 127.0.0.1:50123->127.0.0.1:8081: read: connection reset by peer
//   EOF
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "shared/asio_compat.hpp"

namespace tunnel {

// The system's own text for a failure, starting in lower case;
// "no such host" for a name that does not resolve.
std::string systemText(const std::error_code& ec);

// "127.0.0.1:3000", or "[::1]:3000" for IPv6.
std::string endpointText(const Endpoint& endpoint);

std::string connectErrorText(const Endpoint& endpoint, const std::error_code& ec);
std::string dialTimeoutText(const Endpoint& endpoint);
std::string lookupErrorText(std::string_view host, const std::error_code& ec);
std::string lookupTimeoutText(std::string_view host);

// A failed read or write on an open connection. The end of the stream is
// "EOF"; a connection closed under a pending call is reported as such.
std::string ioErrorText(std::string_view op, const Endpoint& local, const Endpoint& remote,
                        const std::error_code& ec);

}  // namespace tunnel
