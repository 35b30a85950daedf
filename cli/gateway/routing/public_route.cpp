#include "gateway/routing/public_route.hpp"

#include "gateway/limits/capped_read.hpp"
#include "gateway/http/absolute_target.hpp"
#include "gateway/http/forwarded_headers.hpp"
#include "gateway/http/html.hpp"
#include "gateway/http/http_reply.hpp"
#include "gateway/routing/https_redirect.hpp"
#include "gateway/fleet/peer_owners.hpp"
#include "gateway/routing/names.hpp"
#include "shared/deadline.hpp"

namespace tunnel {

namespace {

CappedRead uncappedRead(std::string head) { return CappedRead{HeadRead{HeadStatus::complete, std::move(head)}, false}; }

std::string code(std::string_view text) { return "<code>" + escapeHtml(text) + "</code>"; }

// The example names the -domain when there is one: on a public host,
// that is what visitors know.
std::string unknownHostPage(std::string_view host, const Config& config)
{
    const std::string example = config.domain.empty()
                                    ? "http://NAME.localhost:" + std::to_string(config.publicPort)
                                    : "http://NAME." + urlHost(config.domain, config.publicPort);
    return pageResponse(404, "Tunnel not found",
                        "<p>No tunnel is online for " + code(host) + ".</p>\n<p>Public URLs look like " +
                            code(example) + ".</p>\n");
}

// For an address that asked for too many names that are not online: the
// name space must not be swept at the gateway's speed. The same bytes for
// every name, online or not.
std::string sweepPage()
{
    return pageResponse(429, "Too many unknown names",
                        "<p>Too many requests for tunnels that are not online came from this address; try again "
                        "in a few seconds.</p>\n",
                        "Retry-After: 10\r\n");
}

Route sweepRefusal() { return ErrorAnswer{sweepPage()}; }

// No tunnel is online under the name the host asks for.
Route unknownName(Gateway& gateway, std::string_view host, const std::string& visitorKey)
{
    if (!allowUnknownName(gateway.limits, visitorKey, LimitClock::now())) return sweepRefusal();
    return ErrorAnswer{unknownHostPage(host, gateway.config)};
}

ErrorAnswer badRequest(std::string_view why)
{
    return ErrorAnswer{pageResponse(400, "Bad request", "<p>" + std::string(why) + "</p>\n")};
}

ErrorAnswer headTooLarge()
{
    const std::string limit = std::to_string(requestHeadLimit / 1024) + " KiB";
    return ErrorAnswer{
        pageResponse(431, "Request head too large", "<p>The request line and headers exceed " + limit + ".</p>\n")};
}

// Who asked, as the forwarded headers, the log and the caps name them.
struct Visitor {
    std::string address;
    std::string key;
    std::string appended;  // what the forwarded list gains: the peer, unless a trusted proxy named the visitor
    std::string scheme;
};

// The last X-Forwarded-For entry, which the proxy in front added, if it is
// an address.
std::optional<asio::ip::address> lastForwardedFor(const RequestHead& head)
{
    const auto values = headerValues(head, "X-Forwarded-For");
    if (values.empty()) return std::nullopt;
    std::string_view last = values.back();
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(trimSpaces(last)), ec);
    if (ec) return std::nullopt;
    return address;
}

Visitor visitorOf(const PublicVisit& visit, const RequestHead& head)
{
    if (visit.fromTrustedProxy) {
        if (auto address = lastForwardedFor(head)) {
            // The proxy ended TLS; the scheme it saw is the visitor's.
            const auto protos = headerValues(head, "X-Forwarded-Proto");
            const bool knownProto = protos.size() == 1 && (protos.front() == "http" || protos.front() == "https");
            return {address->to_string(), addressKey(*address), {},
                    knownProto ? std::string(protos.front()) : visit.scheme};
        }
    }
    return {visit.peer, visit.peerKey, visit.peer, visit.scheme};
}

// Every head of the public ports is read here, and only here. A head that
// came whole needs no deadline (nor its timer), and holds no share.
Task<CappedRead> readNextHead(Connection& connection, Gateway& gateway)
{
    const bool first = connection.opening.limits != nullptr;
    if (first) {
        if (!co_await awaitFirstByte(connection, gateway)) co_return CappedRead{};
    }
    // Not awaited inside the condition: clang 14 with optimisation built a
    // short-circuit co_await into a task that never resumed.
    const std::error_code ec = co_await fillReader(connection.reader, first ? FillWait::readFirst : FillWait::waitFirst);
    if (ec) co_return CappedRead{};
    if (auto whole = takeWholeHead(connection.reader, requestHeadLimit)) {
        endOpening(connection);
        co_return uncappedRead(std::move(*whole));
    }
    if (first) co_return co_await readHeadWithinCaps(connection, gateway, requestHeadLimit);
    Deadline deadline(connection.stream, gateway.config.headTime);
    co_return co_await readHeadWithinCaps(connection, gateway, requestHeadLimit);
}

// A request for a tunnel by name, before the names have said whether it is
// online.
struct NamedRoute {
    std::string name;
    std::string host;        // as the request named it, for the 404 page
    std::string visitorKey;  // for the sweep's rate
    TunnelRoute route;       // all but its tunnel
};

using Routing = std::variant<Route, NamedRoute>;

// The framing is checked before anything else: a request that two
// parties could split differently goes nowhere.
Routing routeRequest(Gateway& gateway, std::unique_ptr<const Request> request, const PublicVisit& visit)
{
    const RequestHead& head = request->head;
    auto framing = requestFraming(head);
    if (!framing) return Route(badRequest("The request's length is ambiguous."));
    auto hosts = headerValues(head, "Host");
    if (hosts.size() != 1) return Route(badRequest("The request needs exactly one Host header."));
    // With a certificate, plain http may have to go to https instead.
    if (!visit.tls) {
        if (auto redirect = httpsRedirect(gateway.config, *request)) return Route(ErrorAnswer{std::move(*redirect)});
    }
    Visitor visitor = visitorOf(visit, head);
    if (servesHost(approvalHosts(gateway, visit), hosts.front()))
        return Route(ApprovalRoute{std::move(request), std::move(visitor.key), std::move(visitor.address)});
    auto name = subdomainFromHost(hosts.front(), gateway.config.domain);
    if (!name) return unknownName(gateway, hosts.front(), visitor.key);
    std::string forwarded = forwardedHead(request->text, head, visitor.appended, visitor.scheme);
    // The tunnel and its counts are filled in once the names have found it.
    return NamedRoute{*name, std::string(hosts.front()), std::move(visitor.key),
                      TunnelRoute{nullptr, std::nullopt, *name, *framing, answerFor(head), lastRequest(head),
                                  std::move(forwarded), nullptr, nullptr}};
}

// Kept out of the coroutine: GCC 12 mishandles braced temporaries in
// coroutine bodies.
Routing routeHead(Gateway& gateway, CappedRead capped, const PublicVisit& visit)
{
    if (capped.overCap) return Route(ErrorAnswer{busyPage()});
    if (capped.read.status == HeadStatus::failed) return Route(ReadFailed{});
    if (capped.read.status == HeadStatus::tooLarge) return Route(headTooLarge());
    auto request = parseRequest(std::move(capped.read.head));
    if (!request) return Route(badRequest("The request is not valid HTTP."));
    // A URL as the target names the host: it, not Host, is routed.
    request = inOriginForm(std::move(request));
    if (!request) return Route(badRequest("The request's target is neither a path nor an http or https URL."));
    return routeRequest(gateway, std::move(request), visit);
}

// A node of a fleet that can prove itself to the others carries the
// visitors of their tunnels to them.
bool carriesToPeers(const Gateway& gateway)
{
    return gateway.names.fleet && !gateway.names.fleet->settings.secret.empty();
}

Route remoteRoute(Gateway& gateway, NamedRoute named, const OwnerLookup& lookup)
{
    if (lookup.found == OwnerFound::nowhere) return unknownName(gateway, named.host, named.visitorKey);
    if (lookup.found == OwnerFound::storeUnreachable)
        return ErrorAnswer{pageResponse(502, "Tunnel unavailable",
                                        "<p>The gateway cannot reach its name store to find tunnel " +
                                            code(named.name) + "; try again later.</p>\n")};
    named.route.remote = lookup.owner;
    named.route.traffic = gateway.names.fleet->carried;
    return std::move(named.route);
}

}  // namespace

PublicVisit publicVisit(const Connection& connection, const Config& config, bool tls, unsigned short port)
{
    auto peer = peerAddress(connection.stream);
    return PublicVisit{peer ? peer->to_string() : std::string("unknown"), connection.addressKey,
                       tls ? "https" : "http", port, tls, peer && inRanges(config.trustedProxies, *peer)};
}

ServedHosts approvalHosts(const Gateway& gateway, const PublicVisit& visit)
{
    return domainHosts(gateway.config.domain, visit.port, visit.tls);
}

Task<Route> readRoute(Connection& connection, Gateway& gateway, const PublicVisit& visit)
{
    CappedRead capped = co_await readNextHead(connection, gateway);
    Routing routing = routeHead(gateway, std::move(capped), visit);
    if (auto* route = std::get_if<Route>(&routing)) co_return std::move(*route);
    NamedRoute& named = std::get<NamedRoute>(routing);
    // Past its budget for names that are not online, an address gets the
    // same 429 for every name: a sweep must not tell online from offline.
    if (unknownNamesSpent(gateway.limits, named.visitorKey, LimitClock::now())) co_return sweepRefusal();
    named.route.tunnel = co_await findOnline(gateway.names, named.name);
    if (named.route.tunnel) {
        named.route.traffic = named.route.tunnel->traffic;
        named.route.bridges = named.route.tunnel->bridges;
        co_return std::move(named.route);
    }
    if (!carriesToPeers(gateway) || visit.viaPeer) co_return unknownName(gateway, named.host, named.visitorKey);
    const OwnerLookup lookup = co_await findOwner(*gateway.names.fleet, named.name);
    co_return remoteRoute(gateway, std::move(named), lookup);
}

BridgeTarget bridgeTarget(const TunnelRoute& route)
{
    return BridgeTarget{route.tunnel, route.remote ? route.remote->tunnel : std::string()};
}

bool sameTunnel(const BridgeTarget& bridged, const Route& route)
{
    const auto* next = std::get_if<TunnelRoute>(&route);
    if (!next) return false;
    if (next->remote) return !bridged.remoteMark.empty() && next->remote->tunnel == bridged.remoteMark;
    return bridged.remoteMark.empty() && !bridged.local.owner_before(next->tunnel) &&
           !next->tunnel.owner_before(bridged.local);
}

}  // namespace tunnel
