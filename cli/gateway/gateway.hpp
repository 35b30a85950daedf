// Everything a connection handler needs: the settings, the tunnels' names
// and what each address (and everyone together) may still cost. Shared by
// the handlers on every event loop: the names are reached through awaited
// calls, the limits under their lock, the connection count atomically.
#pragma once

#include <memory>

#include "gateway/limits/address_limits.hpp"
#include "gateway/config.hpp"
#include "gateway/limits/connection_cap.hpp"
#include "gateway/tunnels/tunnel_names.hpp"

namespace tunnel {

struct TlsState;  // tls_reload.hpp; only the https side looks inside

struct Gateway {
    Config config;
    TunnelNames names;
    AddressLimits limits;
    ConnectionCap connections;
    std::shared_ptr<TlsState> tls{};  // set when the gateway serves https
};

}  // namespace tunnel
