// A local web site for the client to bridge to. It takes one connection at
// a time, reads its request head (never a byte beyond it), keeps the head
// and hands the connection to the test's handler on the site's thread;
// without a handler it answers every request with the same page. The
// client's start-up probe (a connection that sends nothing) is dropped.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.hpp"

namespace testing_support {

// Serves one request: `conn` has been read up to the end of `head`; the
// connection is closed when the handler returns.
using SiteHandler = std::function<void(int conn, const std::string& head)>;

class LocalSite {
public:
    static constexpr const char* answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
        "hello, tunnel";

    LocalSite();
    explicit LocalSite(SiteHandler handler);
    // On a fixed port (in the private network), as a dev server on 3000;
    // port() is -1 when it could not be had.
    LocalSite(int fixedPort, SiteHandler handler);
    ~LocalSite();
    LocalSite(const LocalSite&) = delete;
    LocalSite& operator=(const LocalSite&) = delete;

    int port() const { return port_; }
    // The request heads it took, in order.
    std::vector<std::string> requests();

private:
    void serve();

    SiteHandler handler_;
    int port_ = 0;
    OwnedFd listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace testing_support
