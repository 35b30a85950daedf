#include "support/process.hpp"

#include <cstdlib>
#include <cstdio>

namespace testing_support {
namespace {

#ifndef BUILT_GATEWAY
#define BUILT_GATEWAY ""
#endif

// Both or neither: a client from one build beside a gateway from another
// would test a pair nobody ships.
std::string chosen(const char* variable, const char* built)
{
    const char* client = std::getenv("TUNNEL_TEST_CLIENT");
    const char* gateway = std::getenv("TUNNEL_TEST_GATEWAY");
    const bool hasClient = client && *client;
    const bool hasGateway = gateway && *gateway;
    if (hasClient != hasGateway) {
        std::fprintf(stderr, "TUNNEL_TEST_CLIENT and TUNNEL_TEST_GATEWAY name the programs to test together: "
                             "set both or neither\n");
        std::exit(2);
    }
    const char* named = std::getenv(variable);
    return named && *named ? named : built;
}

}  // namespace

const std::string& clientBinary()
{
    static const std::string path = chosen("TUNNEL_TEST_CLIENT", BUILT_CLIENT);
    return path;
}

const std::string& gatewayBinary()
{
    static const std::string path = chosen("TUNNEL_TEST_GATEWAY", BUILT_GATEWAY);
    return path;
}

}  // namespace testing_support
