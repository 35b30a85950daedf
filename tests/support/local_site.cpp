/*
 * Accepts connections on a thread of its own, records each complete request head and lets the
 * handler answer. The destructor raises the stop flag and joins.
 */
#include "support/local_site.hpp"

#include "support/time_scale.hpp"

namespace testing_support {

using namespace std::chrono_literals;

LocalSite::LocalSite() : LocalSite([](int conn, const std::string&) { sendAll(conn, answer); }) {}

LocalSite::LocalSite(SiteHandler handler) : LocalSite(0, std::move(handler)) {}

LocalSite::LocalSite(int fixedPort, SiteHandler handler) : handler_(std::move(handler)), port_(fixedPort)
{
    listener_.fd = listenLoopback(port_);
    if (listener_.fd < 0) port_ = -1;
    // Started last, when the listener and port that the thread relies on are settled.
    thread_ = std::thread([this] { serve(); });
}

LocalSite::~LocalSite()
{
    stop_ = true;
    // Waits for a running handler to return, so a handler that blocks holds up the destructor.
    thread_.join();
}

std::vector<std::string> LocalSite::requests()
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void LocalSite::serve()
{
    while (!stop_) {
        OwnedFd conn(acceptWithin(listener_.fd, 100ms));
        if (conn.fd < 0) continue;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::string line = readLineFd(conn.fd, scaled(2s));
            if (line.empty()) break;
            head += line;
        }
        if (head.find("\r\n\r\n") == std::string::npos) continue;
        {
            // The head is stored before the handler answers, and the lock is released first, so a
            // handler may call requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        handler_(conn.fd, head);
    }
}

}  // namespace testing_support
