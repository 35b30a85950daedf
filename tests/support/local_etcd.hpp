// A real etcd for the fleet tests: one member on free loopback ports, with
// a data directory of its own in a temporary directory, stopped and
// removed at the end.
#pragma once

#include <filesystem>
#include <string>

#include <vector>

#include "support/local_gateway.hpp"
#include "support/process.hpp"

namespace testing_support {

inline const std::string etcdPath = "/usr/bin/etcd";

struct LocalEtcd {
    LocalEtcd() = default;
    LocalEtcd(const LocalEtcd&) = delete;
    LocalEtcd& operator=(const LocalEtcd&) = delete;
    ~LocalEtcd();  // stops it and removes its data
    Process process;
    std::filesystem::path dir;
    int clientPort = -1;  // -1 when it did not start
    std::string url() const { return "http://127.0.0.1:" + std::to_string(clientPort); }
};

// Starts it and waits until it answers; `etcd.clientPort` stays -1 when
// it did not within 20 s (its log in `etcd.process.err`).
void startLocalEtcd(LocalEtcd& etcd);

// The fleet's secret as the nodes' -fleet-secret-file holds it, in the
// store's directory.
inline const std::string testFleetSecret = "tarvelune-test-fleet-secret-0123456789";
std::string fleetSecretFile(const LocalEtcd& etcd);

// A gateway started as node `name` of the fleet whose store is `etcd`,
// with a lease of `leaseTtl` seconds and `more` options; waits until the
// store granted its lease.
LocalGateway startFleetNode(const LocalEtcd& etcd, const std::string& name, int leaseTtl,
                            const std::vector<std::string>& more = {});

// An HTTP POST of `json` to etcd's JSON gateway, on a connection of its
// own; the whole answer, head and body, or empty.
std::string etcdPost(int clientPort, const std::string& path, const std::string& json);

}  // namespace testing_support
