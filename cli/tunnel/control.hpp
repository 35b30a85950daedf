// The client's main loop on the control connection: connect (falling back
// once to a gateway on this machine), register, wait for browser approval
// if the gateway asks for it, show the dashboard, then start one bridge per
// announced public connection until the gateway goes away.
#pragma once

#include <string>
#include <string_view>

#include "shared/asio_compat.hpp"

namespace tunnel {

struct Settings {
    std::string gatewayAddress;
    std::string subdomain;
    std::string token;
    std::string localAddress;
};

// True when the gateway runs on the developer's own machine.
bool isLocalMode(std::string_view gatewayAddress);

// Returns once the control connection has ended (the process then exits 0);
// every failure before the tunnel is online exits the process with 1.
Task<void> runControl(Settings settings);

}  // namespace tunnel
