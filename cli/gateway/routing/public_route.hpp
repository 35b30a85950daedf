// Where a request on the public ports goes. Every request head on a public
// connection is read here, parsed once and routed by its own Host: a
// connection that a reverse proxy reuses for many hosts must never carry
// one host's request to another host's tunnel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "gateway/fleet/fleet.hpp"
#include "gateway/streams/connection.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http/http_head.hpp"
#include "gateway/http/request_framing.hpp"
#include "gateway/routing/served_hosts.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// The connection as the forwarded headers name it and the caps count it,
// and the listener it came through.
struct PublicVisit {
    std::string peer;     // the address the connection came from; "unknown" without one
    std::string peerKey;  // its share of the caps (see address_limits.hpp)
    std::string scheme;   // of the listener: "http" or "https"
    unsigned short port = 0;
    bool tls = false;
    bool fromTrustedProxy = false;  // its X-Forwarded-For names the visitor
    bool viaPeer = false;  // another node of the fleet brought it: it is served here or not at all
};

PublicVisit publicVisit(const Connection& connection, const Config& config, bool tls, unsigned short port);

struct TunnelRoute {
    std::shared_ptr<Tunnel> tunnel;  // empty when the tunnel is online on another node
    std::optional<Owner> remote;     // that node, on a node of a fleet
    std::string name;  // the tunnel's, for the cookies its answers set
    Framing framing;
    AnswerFor asked;
    bool last = false;  // the visitor's last request on its connection
    std::string head;  // as the tunnel gets it, with the forwarded headers
    std::shared_ptr<TunnelTraffic> traffic;  // the tunnel's counts, which outlive it
    std::shared_ptr<BridgeSet> bridges;      // of a tunnel online here, which ends them with it
};

// The tunnel a bridge serves, as the next request's route must match it
// for the bridge to carry that request too: one online here, or one
// online on another node.
struct BridgeTarget {
    std::weak_ptr<Tunnel> local;
    std::string remoteMark;  // the remote tunnel's key's mark
};

BridgeTarget bridgeTarget(const TunnelRoute& route);

struct ApprovalRoute {
    std::unique_ptr<const Request> request;
    std::string addressKey;  // the visitor's, for the lockout
    std::string visitor;     // its address, for the node of a fleet that may serve the page instead
};

struct ErrorAnswer {
    std::string response;  // a complete response; the connection closes after it
};

// The head could not be read: the stream ended, failed or ran out of time.
struct ReadFailed {};

using Route = std::variant<ReadFailed, ErrorAnswer, ApprovalRoute, TunnelRoute>;

bool sameTunnel(const BridgeTarget& bridged, const Route& route);

// Reads the next request head on `connection` and routes it. The first
// head holds the share and deadline taken at the accept; a later one waits
// idle (the bridge's watchdog keeps that time), then is due within the
// head time from its first byte.
Task<Route> readRoute(Connection& connection, Gateway& gateway, const PublicVisit& visit);

// The hosts under which the public ports show the approval page: the
// domain itself, where a client that is not in local mode sends its
// developer (http://DOMAIN/developer-tunnels/auth when this port is 80).
ServedHosts approvalHosts(const Gateway& gateway, const PublicVisit& visit);

}  // namespace tunnel
