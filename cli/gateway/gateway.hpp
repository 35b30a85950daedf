// Everything a connection handler needs: the settings, the registry,
// what each address (and everyone together) may still cost, and the counts
// the admin listener shows.
#pragma once

#include <memory>

#include "gateway/limits/address_limits.hpp"
#include "gateway/config.hpp"
#include "gateway/limits/connection_cap.hpp"
#include "gateway/monitoring/metrics.hpp"
#include "gateway/tunnels/registry.hpp"

namespace tunnel {

struct TlsState;  // tls_reload.hpp; only the https side looks inside

struct Gateway {
    Config config;
    Registry registry;
    AddressLimits limits;
    ConnectionCap connections;
    std::shared_ptr<TlsState> tls{};  // set when the gateway serves https
    Metrics metrics{};
};

}  // namespace tunnel
