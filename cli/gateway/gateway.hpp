// Everything a connection handler needs: the settings and the registry.
#pragma once

#include "gateway/config.hpp"
#include "gateway/registry.hpp"

namespace tunnel {

struct Gateway {
    Config config;
    Registry registry;
};

}  // namespace tunnel
