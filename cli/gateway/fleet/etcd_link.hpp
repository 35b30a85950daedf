// The gateway's one connection to its name store: HTTP/1.1 POSTs of JSON
// to etcd's JSON gateway, one at a time over a kept-alive connection, on
// one event loop. A call from any loop hops there and back. A connection
// that fails is dropped and the next endpoint tried; every call has a
// deadline, so a dead or silent etcd costs a caller that long and no more.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/fleet/etcd_endpoint.hpp"
#include "gateway/monitoring/metrics.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// How long one call may take, its wait for its turn included.
inline constexpr std::chrono::milliseconds etcdCallTime{2000};

struct EtcdTurn;  // etcd_link.cpp

struct EtcdLink {
    EtcdLink(asio::any_io_executor executor, std::vector<EtcdEndpoint> where)
        : loop(std::move(executor)), endpoints(std::move(where)), socket(loop)
    {
    }
    // Everything below is touched on `loop` only.
    asio::any_io_executor loop;
    std::vector<EtcdEndpoint> endpoints;
    std::size_t current = 0;  // the endpoint tried first
    Socket socket;            // open while kept alive
    std::string unread;       // bytes read past the last answer
    std::uint64_t calls = 0;  // tells a deadline which call it was for
    bool busy = false;
    std::deque<std::shared_ptr<EtcdTurn>> waiting;  // callers waiting for their turn, first come first
    Metrics* metrics = nullptr;  // where the calls are counted, when set (before the first call)
};

// Counts a call of `kind`.
inline void countCall(EtcdLink& link, StoreCall kind)
{
    if (link.metrics) add(link.metrics->storeCalls[static_cast<std::size_t>(kind)]);
}

struct EtcdReply {
    bool answered = false;  // false: no endpoint answered in time
    int status = 0;         // the HTTP status
    std::string body;
};

// POSTs `json` to `path` (such as /v3/kv/txn) and returns the answer, on
// the caller's loop.
Task<EtcdReply> postJson(EtcdLink& link, std::string path, std::string json,
                         std::chrono::milliseconds limit = etcdCallTime);

}  // namespace tunnel
