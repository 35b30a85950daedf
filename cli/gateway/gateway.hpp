// Everything a connection handler needs: the settings, the tunnels' names,
// what each address (and everyone together) may still cost, and the counts
// the admin listener shows. Shared by the handlers on every event loop: the
// names are reached through awaited calls, the limits under their lock, the
// connection count and the metrics atomically.
#pragma once

#include <memory>

#include "gateway/approval/token_set.hpp"
#include "gateway/limits/address_limits.hpp"
#include "gateway/config.hpp"
#include "gateway/limits/connection_cap.hpp"
#include "gateway/monitoring/metrics.hpp"
#include "gateway/tunnels/tunnel_names.hpp"

namespace tunnel {

struct TlsState;  // tls_reload.hpp; only the https side looks inside

struct Gateway {
    Config config;
    TunnelNames names;
    AddressLimits limits;
    ConnectionCap connections;
    std::shared_ptr<TlsState> tls{};  // set when the gateway serves https
    Metrics metrics{};
    TokenSet tokens{};  // those in use, which a reload of the tokens file replaces
};

}  // namespace tunnel
