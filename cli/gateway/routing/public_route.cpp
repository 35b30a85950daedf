#include "gateway/routing/public_route.hpp"

#include "gateway/limits/capped_read.hpp"
#include "gateway/http/forwarded_headers.hpp"
#include "gateway/http/html.hpp"
#include "gateway/http/http_reply.hpp"
#include "gateway/routing/https_redirect.hpp"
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
// name space must not be swept at the gateway's speed.
std::string sweepPage()
{
    return pageResponse(429, "Too many unknown names",
                        "<p>Too many requests for tunnels that are not online came from this address; try again "
                        "in a few seconds.</p>\n",
                        "Retry-After: 10\r\n");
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

// The framing is checked before anything else: a request that two
// parties could split differently goes nowhere.
Route routeRequest(Gateway& gateway, std::unique_ptr<const Request> request, const PublicVisit& visit)
{
    const RequestHead& head = request->head;
    auto framing = requestFraming(head);
    if (!framing) return badRequest("The request's length is ambiguous.");
    auto hosts = headerValues(head, "Host");
    if (hosts.size() != 1) return badRequest("The request needs exactly one Host header.");
    // With a certificate, plain http may have to go to https instead.
    if (!visit.tls) {
        if (auto redirect = httpsRedirect(gateway.config, *request)) return ErrorAnswer{std::move(*redirect)};
    }
    Visitor visitor = visitorOf(visit, head);
    if (servesHost(approvalHosts(gateway, visit), hosts.front()))
        return ApprovalRoute{std::move(request), std::move(visitor.key)};
    std::shared_ptr<Tunnel> tunnel;
    if (auto name = subdomainFromHost(hosts.front(), gateway.config.domain))
        tunnel = onlineTunnel(gateway.registry, *name);
    if (!tunnel) {
        if (!allowUnknownName(gateway.limits, visitor.key, LimitClock::now())) return ErrorAnswer{sweepPage()};
        return ErrorAnswer{unknownHostPage(hosts.front(), gateway.config)};
    }
    std::string forwarded = forwardedHead(request->text, head, visitor.appended, visitor.scheme);
    std::shared_ptr<TunnelTraffic> traffic = tunnel->traffic;
    return TunnelRoute{std::move(tunnel), *framing, std::move(forwarded), std::move(traffic)};
}

// Kept out of the coroutine: GCC 12 mishandles braced temporaries in
// coroutine bodies.
Route routeHead(Gateway& gateway, CappedRead capped, const PublicVisit& visit)
{
    if (capped.overCap) return ErrorAnswer{busyPage()};
    if (capped.read.status == HeadStatus::failed) return ReadFailed{};
    if (capped.read.status == HeadStatus::tooLarge) return headTooLarge();
    auto request = parseRequest(std::move(capped.read.head));
    if (!request) return badRequest("The request is not valid HTTP.");
    return routeRequest(gateway, std::move(request), visit);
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
    co_return routeHead(gateway, std::move(capped), visit);
}

}  // namespace tunnel
