// Everything a connection handler needs: the settings, the registry and
// what each address (and everyone together) may still cost.
#pragma once

#include "gateway/address_limits.hpp"
#include "gateway/config.hpp"
#include "gateway/connection_cap.hpp"
#include "gateway/registry.hpp"

namespace tunnel {

struct Gateway {
    Config config;
    Registry registry;
    AddressLimits limits;
    ConnectionCap connections;
};

}  // namespace tunnel
