// Where a request on the public port goes. Every request head on a public
// connection is routed by its own Host: a connection that a reverse proxy
// reuses for many hosts must never carry one host's request to another
// host's tunnel.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "gateway/gateway.hpp"
#include "gateway/http_head.hpp"
#include "gateway/request_framing.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// The visitor as the forwarded headers name it and the caps count it, and
// the listener it came through.
struct PublicVisit {
    std::string visitor;     // the address the connection came from
    std::string scheme;      // of the listener: "http" or "https"
    std::string addressKey;  // the visitor's share of the caps (see address_limits.hpp)
    unsigned short port = 0;
    bool tls = false;
};

struct TunnelRoute {
    std::shared_ptr<Tunnel> tunnel;
    Framing framing;
    std::string head;  // as the tunnel gets it, with the forwarded headers
};

struct ApprovalRoute {};

struct ErrorAnswer {
    std::string response;  // a complete response; the connection closes after it
};

using Route = std::variant<TunnelRoute, ApprovalRoute, ErrorAnswer>;

struct RoutedHead {
    HeadRead head;  // the head as read; empty for a TunnelRoute, whose head is its own
    Route route;
};

// Whether the wait for a head may be idle: between the requests of a
// bridge the visitor owes nothing until a head starts.
enum class HeadWait { fromNow, fromFirstByte };

// Reads the next request head on `connection` and routes it; a head that
// could not be read has status failed.
Task<RoutedHead> readRoutedHead(Connection& connection, Gateway& gateway, const PublicVisit& visit, HeadWait wait);

}  // namespace tunnel
