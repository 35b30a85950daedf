// The admin listener's /tunnels: the tunnels online as a JSON array, one
// object per tunnel in name order: {"name", "since" (RFC 3339, UTC),
// "requests", "bytes" (both ways), "client_address"}.
#pragma once

#include <string>

#include "gateway/tunnels/online_tunnels.hpp"

namespace tunnel {

std::string tunnelsJson(const TunnelsSnapshot& tunnels);

// "2026-12-16T10:04:51Z"
std::string rfc3339Utc(std::time_t time);

}  // namespace tunnel
