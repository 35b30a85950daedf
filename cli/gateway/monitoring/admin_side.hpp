// The admin listener (-admin): GET /metrics (metrics_text.hpp) and GET
// /tunnels (tunnels_json.hpp), one request per connection. It listens on
// loopback only, yet reads like every other port: a deadline for the
// first byte and for the whole head, within the caps on unfinished heads,
// since any local user (or a browser page, through DNS rebinding) can
// reach it. For the latter, it answers only under its own host names.
#pragma once

#include <memory>

#include "gateway/gateway.hpp"
#include "gateway/streams/connection.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

inline constexpr std::size_t adminHeadLimit = 8 * 1024;

Task<void> serveAdminPort(std::unique_ptr<Connection> connection, Gateway& gateway);

}  // namespace tunnel
