// Everything a connection handler needs: the settings and the registry.
#pragma once

#include <memory>

#include "gateway/config.hpp"
#include "gateway/registry.hpp"

namespace tunnel {

struct TlsState;  // tls_reload.hpp; only the https side looks inside

struct Gateway {
    Config config;
    Registry registry;
    std::shared_ptr<TlsState> tls{};  // set when the gateway serves https
};

}  // namespace tunnel
