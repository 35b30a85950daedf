// Opening TCP connections: fresh name resolution on every call, then the
// addresses of the first address's family tried one after another, with
// the other family joining 300 ms later (or as soon as the first family
// has failed). The first connection to succeed wins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/asio_compat.hpp"

namespace tunnel {

struct Dialed {
    Socket socket;
    std::string error;  // the error text; empty on success
};

struct HostPort {
    std::string host;
    std::string port;
    std::string error;  // why the address cannot be split; empty when it can
};

// Splits "host:port" and "[v6]:port" at the last colon.
HostPort splitHostPort(std::string_view address);

// A decimal port number, 0 to 65535, and nothing else.
std::optional<unsigned short> parsePort(std::string_view text);

// With a time limit, the limit covers resolution and every attempt. The
// socket comes back with Nagle's algorithm off and keep-alive on.
Task<Dialed> connectTo(std::string address,
                       std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// What connectTo does once the host is resolved: `endpoints` in the
// resolver's order, split by family and raced as described above.
Task<Dialed> connectEndpoints(std::vector<Endpoint> endpoints,
                              std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

}  // namespace tunnel
