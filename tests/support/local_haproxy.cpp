/*
 * Writes an HAProxy configuration for the given backends, starts the program on it and waits until
 * its frontends accept connections. Frontend ports are picked first, since both the configuration
 * and the readiness check need them. They reach the caller only once all of them answer. The
 * LocalHaproxy passed in owns the process and its directory from the start, whatever the outcome.
 */
#include "support/local_haproxy.hpp"

#include <stdlib.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "support/sockets.hpp"
#include "support/time_scale.hpp"

namespace testing_support {

LocalHaproxy::~LocalHaproxy()
{
    // The process ends before the directory that holds its configuration is removed.
    if (process.pid > 0) stopProgram(process);
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

namespace {

// TCP mode throughout; a server that refuses a connection is left for the
// next one, as a balancer in front of a fleet is set up to do.
std::string config(const std::map<std::string, std::vector<int>>& backends, const std::map<std::string, int>& ports)
{
    std::string out = "global\n    maxconn 2000\n\ndefaults\n    mode tcp\n    timeout connect 2s\n"
                      "    timeout client 60s\n    timeout server 60s\n    retries 2\n    option redispatch\n";
    // For a name "web" with ports 5001 and 5002 this gives frontend web, backend web_nodes and the
    // servers node1 and node2. `ports` must hold each name, or at() throws.
    for (const auto& [name, servers] : backends) {
        out += "\nfrontend " + name + "\n    bind 127.0.0.1:" + std::to_string(ports.at(name)) +
               "\n    default_backend " + name + "_nodes\n\nbackend " + name + "_nodes\n    balance roundrobin\n";
        for (std::size_t i = 0; i < servers.size(); ++i)
            out += "    server node" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(servers[i]) + "\n";
    }
    return out;
}

bool allListening(const std::map<std::string, int>& ports)
{
    for (const auto& [name, port] : ports) {
        // A probe is a real connection, which HAProxy may pass on to a node and count in its
        // rotation, so tests should not rely on which node comes first.
        OwnedFd probe(connectLoopback(port));
        if (!probe) return false;
    }
    return true;
}

}  // namespace

void startLocalHaproxy(LocalHaproxy& haproxy, const std::map<std::string, std::vector<int>>& backends)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "gateway-haproxy-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    haproxy.dir = pattern;
    std::map<std::string, int> ports;
    for (const auto& [name, servers] : backends) ports[name] = freePort();
    const std::filesystem::path file = haproxy.dir / "haproxy.cfg";
    // The temporary stream is closed when the statement ends, so the file is complete before
    // HAProxy opens it.
    std::ofstream(file) << config(backends, ports);
    // -db: in the foreground, so the test owns the process.
    haproxy.process = startProgram(haproxyPath, {"-db", "-f", file.string()});
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline) {
        if (allListening(ports)) {
            haproxy.ports = ports;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace testing_support
