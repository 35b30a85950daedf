// A tiny local web site for the client to bridge to: answers every request
// with the same page and keeps what it was sent. The client's start-up
// probe (a connection that sends nothing) is accepted and dropped.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.hpp"

namespace testing_support {

class LocalSite {
public:
    static constexpr const char* answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
        "hello, tunnel";

    LocalSite();
    ~LocalSite();
    LocalSite(const LocalSite&) = delete;
    LocalSite& operator=(const LocalSite&) = delete;

    int port() const { return port_; }
    // The request heads it answered, in order.
    std::vector<std::string> requests();

private:
    void serve();

    int port_ = 0;
    OwnedFd listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace testing_support
