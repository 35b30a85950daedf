// Where a fleet's name store (etcd) answers: its client endpoints, given as
// http://ADDRESS:PORT with a numeric address, so that reaching one never
// waits on a name lookup on an event loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

struct EtcdEndpoint {
    std::string address;  // numeric, IPv4 or IPv6 (without brackets)
    unsigned short port = 0;
};

struct EtcdEndpoints {
    std::vector<EtcdEndpoint> endpoints;
    std::string problem;  // the first malformed one and why; empty when all are fine
};

// Comma-separated http://ADDRESS:PORT ([ADDRESS] for IPv6).
EtcdEndpoints parseEtcdEndpoints(std::string_view text);

// "http://127.0.0.1:2379", "http://[::1]:2379".
std::string endpointUrl(const EtcdEndpoint& endpoint);

}  // namespace tunnel
