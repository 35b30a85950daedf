/*
 * Supplies the option table that main hands to the parser and the help lines it prints when no
 * port is given.
 */
#include "tunnel/usage.hpp"

#include "tunnel/deployment.hpp"

namespace tunnel {

std::vector<OptionDefinition> clientOptions()
{
    // main looks values up by these names, so a rename must be made in both places. connectGateway
    // compares against the same default address to allow its fallback.
    return {
        {"gateway", std::string(defaultGatewayAddress), "Tunnel gateway TCP address"},
        {"subdomain", "random", "Requested subdomain prefix (use 'random' for a generated URI)"},
        {"token", "", "Your Tarvelune developer tunnel authtoken"},
    };
}

std::vector<std::string> usageLines()
{
    const std::string sampleToken = std::string(sampleTokenPrefix) + "xxxxx";
    return {
        "Tarvelune Developer Tunnel Client\n",
        "Usage: tarvelune-tunnel [options] <local_port>\n",
        "Example:\n",
        "  tarvelune-tunnel 3000                         (Random URL)\n",
        "  tarvelune-tunnel -subdomain test-app 8080    (Custom URL)\n",
        "  tarvelune-tunnel -token " + sampleToken + " 3000       (Exposed via token)\n",
    };
}

}  // namespace tunnel
