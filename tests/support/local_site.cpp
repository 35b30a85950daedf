#include "support/local_site.hpp"

namespace testing_support {

using namespace std::chrono_literals;

LocalSite::LocalSite()
{
    listener_.fd = listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
}

LocalSite::~LocalSite()
{
    stop_ = true;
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
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            std::string line = readLineFd(conn.fd, 2s);
            if (line.empty()) break;
            request += line;
        }
        if (request.empty()) continue;
        sendAll(conn.fd, answer);
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
}

}  // namespace testing_support
