/*
 * Runs a single etcd member for a test and starts gateways that use it as their store. The member
 * gets a fresh directory and ports, then is polled with a real key read until it answers.
 * LocalEtcd owns both process and directory, so a failed start is cleaned up by its destructor
 * too.
 */
#include "support/local_etcd.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "support/sockets.hpp"
#include "support/time_scale.hpp"

namespace testing_support {

LocalEtcd::~LocalEtcd()
{
    // The guard matters: kill with pid 0 or below would signal a whole group of processes. SIGCONT
    // goes first because a stopped process cannot act on a polite request to end.
    if (process.pid > 0) {
        ::kill(process.pid, SIGCONT);  // a test may have left it stopped
        stopProgram(process);
    }
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

void startLocalEtcd(LocalEtcd& etcd)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "gateway-etcd-XXXXXX").string();
    // mkdtemp replaces the X's inside `pattern` itself, which afterwards holds the name of the new
    // directory.
    if (!::mkdtemp(pattern.data())) return;
    etcd.dir = pattern;
    const int client = freePort();
    const std::string peer = "http://127.0.0.1:" + std::to_string(freePort());
    const std::string clientUrl = "http://127.0.0.1:" + std::to_string(client);
    // Errors only: nothing reads its log while a test runs, and a full pipe
    // would stop it.
    etcd.process = startProgram(etcdPath, {"--name=test", "--data-dir=" + (etcd.dir / "data").string(),
                                           "--listen-client-urls=" + clientUrl, "--advertise-client-urls=" + clientUrl,
                                           "--listen-peer-urls=" + peer, "--initial-advertise-peer-urls=" + peer,
                                           "--initial-cluster=test=" + peer, "--logger=zap", "--log-level=error"});
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < deadline) {
        // A 200 to a read shows that the member serves requests, which an open port alone would
        // not.
        if (etcdPost(client, "/v3/kv/range", "{\"key\":\"AA==\"}").starts_with("HTTP/1.1 200")) {
            // Set only after the first good answer, so a port other than -1 means the store is
            // usable.
            etcd.clientPort = client;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string fleetSecretFile(const LocalEtcd& etcd)
{
    const std::filesystem::path path = etcd.dir / "fleet-secret";
    // Written once, so nodes sharing this store are given the same file. The temporary stream
    // closes at the end of the statement, which puts the content on disk before the path is
    // returned.
    if (!std::filesystem::exists(path)) std::ofstream(path) << testFleetSecret << "\n";
    return path.string();
}

LocalGateway startFleetNode(const LocalEtcd& etcd, const std::string& name, int leaseTtl,
                            const std::vector<std::string>& more)
{
    std::vector<std::string> options{"-etcd", etcd.url(), "-node", name, "-lease-ttl", std::to_string(leaseTtl)};
    options.insert(options.end(), more.begin(), more.end());
    LocalGateway node = startLocalGateway(options);
    const auto ready = scaled(std::chrono::seconds(10));
    // A node that started but did not report in time gets controlPort -1, the same sign as one
    // that never started; its other ports keep their values.
    if (node.controlPort > 0 && !waitForOutput(node.process, "registrations are taken", ready, true)) node.controlPort = -1;
    return node;
}

std::string etcdPost(int clientPort, const std::string& path, const std::string& json)
{
    OwnedFd conn(connectLoopback(clientPort));
    if (!conn) return "";
    // "Connection: close" has etcd end the stream after its answer, so the read need not wait out
    // its limit.
    sendAll(conn.fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                     "application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
    return readAllFd(conn.fd, scaled(std::chrono::seconds(5)));
}

}  // namespace testing_support
