// Name resolution off the relay thread. The system resolver blocks, so each
// lookup runs on a helper thread; helpers are added when all are busy, so
// one slow lookup never holds up another.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "shared/asio_compat.hpp"

namespace tunnel {

struct LookupResult {
    std::error_code ec;  // asio::error::timed_out when the deadline passed first
    std::vector<Endpoint> endpoints;  // in the resolver's order
};

// Resolves `host` and `port` (IPv4 and IPv6, no address-configuration
// filter, so "localhost" may yield ::1 too) before `deadline`, if any.
Task<LookupResult> lookupHost(std::string host, std::string port,
                              std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace tunnel
