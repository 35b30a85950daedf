// Everything a connection handler needs: the settings, the registry and
// what each address (and everyone together) may still cost.
#pragma once

#include <memory>

#include "gateway/limits/address_limits.hpp"
#include "gateway/config.hpp"
#include "gateway/limits/connection_cap.hpp"
#include "gateway/tunnels/registry.hpp"

namespace tunnel {

struct TlsState;  // tls_reload.hpp; only the https side looks inside

struct Gateway {
    Config config;
    Registry registry;
    AddressLimits limits;
    ConnectionCap connections;
    std::shared_ptr<TlsState> tls{};  // set when the gateway serves https
};

}  // namespace tunnel
