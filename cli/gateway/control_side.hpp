// The control port. A connection's first line tells what it is: a tunnel's
// control connection ("REGISTER SUBDOMAIN [token=TOKEN]") or a data
// connection for one announced public connection ("DATA ID").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// The most the gateway accepts as a first line from outside.
inline constexpr std::size_t controlLineLimit = 4096;

struct RegisterRequest {
    std::string subdomain;
    std::string token;        // empty when none was given
    bool wellFormed = true;   // false when something other than token=... follows the subdomain
};

// Nothing when the trimmed line is not a REGISTER line at all. "REGISTER"
// alone (an empty subdomain, trimmed) still is one.
std::optional<RegisterRequest> parseRegister(std::string_view trimmed);

// The refusal line's text (without "ERROR " and the line feed) for a
// request that cannot be served, or nothing when it can.
std::optional<std::string> refusalReason(const RegisterRequest& request, const Registry& registry);

Task<void> serveControlPort(Socket socket, Gateway& gateway);

}  // namespace tunnel
