#include "gateway/public_side.hpp"

#include <chrono>
#include <memory>

#include "gateway/approval_page.hpp"
#include "gateway/capped_read.hpp"
#include "gateway/forwarded_headers.hpp"
#include "gateway/html.hpp"
#include "gateway/http_head.hpp"
#include "gateway/http_reply.hpp"
#include "gateway/https_redirect.hpp"
#include "gateway/names.hpp"
#include "gateway/public_relay.hpp"
#include "gateway/read_deadline.hpp"
#include "gateway/served_hosts.hpp"
#include "shared/output.hpp"
#include "shared/sockets.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

struct DataWait {
    std::unique_ptr<Connection> data;  // empty when none came
    std::string problem;               // the 502 page's explanation, as HTML
};

// Built outside the coroutine: GCC 12 mishandles braced temporaries in
// coroutine bodies.
DataWait noDataConnection(std::string problem) { return DataWait{nullptr, std::move(problem)}; }

DataWait dataConnection(std::unique_ptr<Connection> data) { return DataWait{std::move(data), {}}; }

CappedRead uncappedRead(HeadRead read) { return CappedRead{std::move(read), false}; }

std::string code(std::string_view text) { return "<code>" + escapeHtml(text) + "</code>"; }

// Announces the connection and waits, at most the configured time, for the
// client's data connection. The tunnel is not kept alive meanwhile: if it
// goes away, it wakes this wait itself.
Task<DataWait> awaitDataConnection(Gateway& gateway, std::shared_ptr<Tunnel> tunnel)
{
    const std::string name = tunnel->name;
    auto ex = co_await asio::this_coro::executor;
    auto waiting = std::make_shared<Waiting>(ex);
    waiting->timer.expires_after(gateway.config.dataWait);
    const std::string id = addWaiting(gateway.registry, *tunnel, waiting);
    if (!queueLine(*tunnel, std::string(openKeyword) + id + "\n")) {
        dropWaiting(gateway.registry, id);
        co_return noDataConnection("<p>Tunnel " + code(name) + " has too many requests waiting.</p>\n");
    }
    tunnel.reset();
    co_await waiting->timer.async_wait(useTuple);
    dropWaiting(gateway.registry, id);
    if (waiting->data) co_return dataConnection(std::move(waiting->data));
    if (waiting->tunnelGone) co_return noDataConnection("<p>Tunnel " + code(name) + " went offline.</p>\n");
    const std::string wait = durationText(gateway.config.dataWait);
    logLine("Tunnel " + name + ": no data connection within " + wait + ", answered 502");
    co_return noDataConnection("<p>Tunnel " + code(name) + " did not take this request within " + wait + ".</p>\n");
}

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

// For a connection refused by the caps on unfinished heads: its address, or
// everyone together, holds as many as the gateway takes.
std::string busyPage()
{
    return pageResponse(503, "Too many unfinished requests",
                        "<p>Too many requests are still arriving; try again in a moment.</p>\n");
}

// The hosts under which the public port shows the approval page: the
// domain itself, where a client that is not in local mode sends its
// developer (http://DOMAIN/developer-tunnels/auth when this port is 80).
ServedHosts approvalHosts(const Gateway& gateway, const PublicVisit& visit)
{
    return domainHosts(gateway.config.domain, visit.port, visit.tls);
}

Route badRequest(std::string_view why)
{
    return ErrorAnswer{pageResponse(400, "Bad request", "<p>" + std::string(why) + "</p>\n")};
}

Route tunnelRoute(std::shared_ptr<Tunnel> tunnel, Framing framing, std::string head)
{
    return TunnelRoute{std::move(tunnel), framing, std::move(head)};
}

// The framing is checked before anything else: a request that two
// parties could split differently goes nowhere.
Route routeRequest(const Gateway& gateway, const HeadRead& read, const PublicVisit& visit)
{
    if (read.status == HeadStatus::tooLarge) {
        const std::string limit = std::to_string(requestHeadLimit / 1024) + " KiB";
        return ErrorAnswer{pageResponse(431, "Request head too large",
                                        "<p>The request line and headers exceed " + limit + ".</p>\n")};
    }
    auto head = parseHead(read.head);
    if (!head) return badRequest("The request is not valid HTTP.");
    auto framing = requestFraming(*head);
    if (!framing) return badRequest("The request's length is ambiguous.");
    auto hosts = headerValues(*head, "Host");
    if (hosts.size() != 1) return badRequest("The request needs exactly one Host header.");
    if (servesHost(approvalHosts(gateway, visit), hosts.front())) return ApprovalRoute{};
    std::shared_ptr<Tunnel> tunnel;
    if (auto name = subdomainFromHost(hosts.front(), gateway.config.domain))
        tunnel = onlineTunnel(gateway.registry, *name);
    if (!tunnel) return ErrorAnswer{unknownHostPage(hosts.front(), gateway.config)};
    return tunnelRoute(std::move(tunnel), *framing, forwardedHead(read.head, *head, visit.visitor, visit.scheme));
}

// Every request head of the public side is read here, and only here: the
// caps on unfinished heads count a head from its first byte until it is
// whole. The first head of a connection is due within headTime of its
// start; between the requests of a bridge the visitor may stay idle, but a
// head once begun is due within headTime.
Task<CappedRead> readNextHead(Connection& connection, Gateway& gateway, const PublicVisit& visit, HeadWait wait)
{
    if (wait == HeadWait::fromFirstByte) {
        // Not awaited inside the condition: clang 14 with optimisation
        // built a short-circuit co_await into a task that never resumed.
        const std::error_code ec = co_await fillReader(connection.reader);
        if (ec) co_return CappedRead{};
    }
    // A head that came whole needs no deadline (nor its timer), and waits
    // on nobody: it holds no share of its address.
    if (holdsWholeHead(connection.reader, requestHeadLimit)) {
        HeadRead whole = co_await readHead(connection.reader, requestHeadLimit);
        co_return uncappedRead(std::move(whole));
    }
    ReadDeadline deadline(connection.socket, gateway.config.headTime);
    co_return co_await readHeadWithinCaps(connection, gateway, requestHeadLimit, visit.addressKey);
}

// The visitor as the forwarded headers name it and the caps count it, and
// the listener it came through.
PublicVisit publicVisit(std::optional<asio::ip::address> visitor, bool tls, unsigned short port)
{
    return PublicVisit{visitor ? visitor->to_string() : std::string("unknown"), tls ? "https" : "http",
                       visitor ? addressKey(*visitor) : std::string(), port, tls};
}

RoutedHead failedHead() { return RoutedHead{HeadRead{}, ErrorAnswer{}}; }

RoutedHead answeredHead(std::string response)
{
    return RoutedHead{HeadRead{HeadStatus::complete, {}}, ErrorAnswer{std::move(response)}};
}

// Routes request after request: a tunnel's bridge hands back the first
// head that is not its own, once its answers are complete.
Task<void> servePublic(Socket socket, Gateway& gateway, PublicVisit visit)
{
    Connection connection(std::move(socket));
    RoutedHead next = co_await readRoutedHead(connection, gateway, visit, HeadWait::fromNow);
    for (;;) {
        if (next.head.status == HeadStatus::failed) co_return closeQuietly(connection.socket);
        if (auto* error = std::get_if<ErrorAnswer>(&next.route))
            co_return co_await sendAndClose(connection.socket, std::move(error->response));
        if (std::holds_alternative<ApprovalRoute>(next.route)) {
            ServedHosts mine = approvalHosts(gateway, visit);
            co_return co_await answerApproval(connection, std::move(next.head), gateway, std::move(mine));
        }
        TunnelRoute route = std::get<TunnelRoute>(std::move(next.route));
        std::weak_ptr<Tunnel> bridged = route.tunnel;
        DataWait wait = co_await awaitDataConnection(gateway, std::move(route.tunnel));
        if (!wait.data)
            co_return co_await sendAndClose(connection.socket, pageResponse(502, "Tunnel unavailable", wait.problem));
        auto handedBack =
            co_await relayPublic(connection, *wait.data, std::move(route), std::move(bridged), gateway, visit);
        if (!handedBack) co_return;
        next = std::move(*handedBack);
    }
}

}  // namespace

Task<RoutedHead> readRoutedHead(Connection& connection, Gateway& gateway, const PublicVisit& visit, HeadWait wait)
{
    CappedRead capped = co_await readNextHead(connection, gateway, visit, wait);
    if (capped.overCap) co_return answeredHead(busyPage());
    HeadRead head = std::move(capped.read);
    if (head.status == HeadStatus::failed) co_return failedHead();
    // With a certificate, plain http may have to go to https instead.
    if (!visit.tls) {
        if (auto redirect = httpsRedirect(gateway.config, head)) co_return answeredHead(std::move(*redirect));
    }
    Route route = routeRequest(gateway, head, visit);
    if (std::holds_alternative<TunnelRoute>(route)) std::string().swap(head.head);
    co_return RoutedHead{std::move(head), std::move(route)};
}

Task<void> servePublicPort(Socket socket, Gateway& gateway)
{
    std::error_code ec;
    const Endpoint remote = socket.remote_endpoint(ec);
    PublicVisit visit = publicVisit(ec ? std::optional<asio::ip::address>() : remote.address(), false,
                                    gateway.config.publicPort);
    return servePublic(std::move(socket), gateway, std::move(visit));
}

Task<void> serveDecrypted(Socket socket, Gateway& gateway, std::optional<asio::ip::address> visitor)
{
    return servePublic(std::move(socket), gateway, publicVisit(visitor, true, gateway.config.httpsPort));
}

}  // namespace tunnel
