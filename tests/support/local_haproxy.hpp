// Debian's HAProxy as the L4 balancer in front of a fleet's nodes, for the
// tests: in TCP mode, each frontend on a free loopback port spreading its
// connections over its backends round-robin, so that one client's
// connections and one visitor's land on different nodes. Its config lives
// in a temporary directory, removed at the end with the process stopped.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

inline const std::string haproxyPath = "/usr/sbin/haproxy";

struct LocalHaproxy {
    LocalHaproxy() = default;
    LocalHaproxy(const LocalHaproxy&) = delete;
    LocalHaproxy& operator=(const LocalHaproxy&) = delete;
    ~LocalHaproxy();
    Process process;
    std::filesystem::path dir;
    std::map<std::string, int> ports;  // each frontend's; empty when it did not start
};

// Starts one frontend per entry of `backends` (its name to the loopback
// ports it spreads over) and waits until every frontend takes connections;
// `haproxy.ports` stays empty when they did not within 10 s (the log in
// `haproxy.process.err`).
void startLocalHaproxy(LocalHaproxy& haproxy, const std::map<std::string, std::vector<int>>& backends);

}  // namespace testing_support
