#include "gateway/routing/public_side.hpp"

#include <chrono>
#include <memory>

#include "gateway/approval/approval_page.hpp"
#include "gateway/limits/capped_read.hpp"
#include "gateway/http/html.hpp"
#include "gateway/http/http_reply.hpp"
#include "gateway/http/own_answer.hpp"
#include "gateway/fleet/peer_owners.hpp"
#include "gateway/routing/peer_carry.hpp"
#include "gateway/routing/public_relay.hpp"
#include "shared/output.hpp"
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

std::string code(std::string_view text) { return "<code>" + escapeHtml(text) + "</code>"; }

// Announces the connection and waits, at most the configured time, for the
// client's data connection. The tunnel is not kept alive meanwhile: if it
// goes away, it wakes this wait itself. Whatever wakes the wait comes on
// this connection's loop.
Task<DataWait> awaitDataConnection(Gateway& gateway, std::shared_ptr<Tunnel> tunnel)
{
    const std::string name = tunnel->name;
    auto ex = co_await asio::this_coro::executor;
    auto waiting = std::make_shared<Waiting>(ex);
    waiting->timer.expires_after(gateway.config.dataWait);
    const Announcement announced = co_await announce(gateway.names, std::move(tunnel), waiting);
    if (announced.status == Announced::gone)
        co_return noDataConnection("<p>Tunnel " + code(name) + " went offline.</p>\n");
    if (announced.status == Announced::full)
        co_return noDataConnection("<p>Tunnel " + code(name) + " has too many requests waiting.</p>\n");
    co_await waiting->timer.async_wait(useTuple);
    // A data connection or the tunnel's end took the id off already.
    if (!waiting->data && !waiting->tunnelGone) co_await dropWaiting(gateway.names, announced.id);
    if (waiting->data) co_return dataConnection(std::move(waiting->data));
    if (waiting->tunnelGone) co_return noDataConnection("<p>Tunnel " + code(name) + " went offline.</p>\n");
    const std::string wait = durationText(gateway.config.dataWait);
    logLine("Tunnel " + name + ": no data connection within " + wait + ", answered 502");
    co_return noDataConnection("<p>Tunnel " + code(name) + " did not take this request within " + wait + ".</p>\n");
}

// The node of the fleet whose approval session the request names, when
// that is another node. A page that another node carried here is served
// here or not at all.
std::optional<std::string> sessionElsewhere(const Gateway& gateway, const Request& request, const PublicVisit& visit)
{
    if (visit.viaPeer) return std::nullopt;
    const auto session = targetSession(request);
    return session ? otherNodeOf(gateway, *session) : std::nullopt;
}

PeerPage pageVisit(const PublicVisit& visit, std::string visitor)
{
    return PeerPage{visit.scheme, visit.port, std::move(visitor)};
}

std::string unavailablePage(const std::string& problem) { return pageResponse(502, "Tunnel unavailable", problem); }

// The tunnel is online on another node: its requests go there over a peer
// link. A node that says the tunnel is gone there (it ended, or came back
// elsewhere), or that cannot be reached, is forgotten and the key is read
// again, once: the name may have moved to another node since it was
// remembered here. Only the same owner again, or none, is a 502.
Task<DataWait> awaitPeerLink(Gateway& gateway, TunnelRoute& route, const PublicVisit& visit)
{
    Fleet& fleet = *gateway.names.fleet;
    for (int tries = 0; tries < 2; ++tries) {
        const PeerVisit asked{route.name, route.remote->tunnel, visit.scheme, visit.port};
        PeerLink link = co_await openPeerLink(gateway, route.remote->peer, visitLine(asked), true);
        if (link.status == Carried::accepted) co_return dataConnection(std::move(link.connection));
        forgetOwner(fleet, route.name, *route.remote);
        const OwnerLookup again = co_await findOwner(fleet, route.name);
        const bool moved = again.found == OwnerFound::elsewhere && again.owner.tunnel != route.remote->tunnel;
        if (link.status == Carried::failed && !moved) {
            logLine("Tunnel " + route.name + ": node " + route.remote->node + " at " + route.remote->peer +
                    " did not take its visitor (" + link.problem + "), answered 502");
            co_return noDataConnection("<p>Tunnel " + code(route.name) +
                                       " is online on another gateway of this fleet, which did not answer.</p>\n");
        }
        if (!moved) break;
        route.remote = again.owner;
    }
    co_return noDataConnection("<p>Tunnel " + code(route.name) + " went offline.</p>\n");
}

// The connection the route's requests go to: the tunnel client's data
// connection (the route lets go of its tunnel), or the peer link to the
// node that holds the tunnel.
Task<DataWait> awaitTunnelSide(Gateway& gateway, TunnelRoute& route, const PublicVisit& visit)
{
    if (route.remote) co_return co_await awaitPeerLink(gateway, route, visit);
    co_return co_await awaitDataConnection(gateway, std::move(route.tunnel));
}

}  // namespace

// Routes request after request: a tunnel's bridge hands back the first
// route that is not its own, once its answers are complete.
Task<void> servePublic(std::unique_ptr<Connection> connection, Gateway& gateway, PublicVisit visit)
{
    Route next = co_await readRoute(*connection, gateway, visit);
    for (;;) {
        if (std::holds_alternative<ReadFailed>(next)) co_return closeStream(connection->stream);
        if (auto* error = std::get_if<ErrorAnswer>(&next))
            co_return co_await answerAndClose(connection->stream, std::move(error->response), gateway);
        if (auto* approval = std::get_if<ApprovalRoute>(&next)) {
            if (auto node = sessionElsewhere(gateway, *approval->request, visit)) {
                PeerPage page = pageVisit(visit, approval->visitor);
                co_return co_await carryApproval(*connection, *approval->request, std::move(*node),
                                                 std::move(page), gateway);
            }
            ServedHosts mine = approvalHosts(gateway, visit);
            co_return co_await answerApproval(*connection, *approval->request, gateway, std::move(mine),
                                              approval->addressKey, visit.tls);
        }
        TunnelRoute route = std::get<TunnelRoute>(std::move(next));
        BridgeTarget bridged = bridgeTarget(route);
        DataWait wait = co_await awaitTunnelSide(gateway, route, visit);
        if (route.remote) bridged = bridgeTarget(route);  // another node may hold it now
        if (!wait.data) co_return co_await answerAndClose(connection->stream, unavailablePage(wait.problem), gateway);
        auto handedBack =
            co_await relayPublic(*connection, *wait.data, std::move(route), std::move(bridged), gateway, visit);
        if (!handedBack) co_return;
        next = std::move(*handedBack);
    }
}

Task<void> servePublicPort(std::unique_ptr<Connection> connection, Gateway& gateway)
{
    connection->kind.take(gateway.metrics, ConnectionKind::publicHttp);
    if (!takeOpeningShare(*connection, gateway, gateway.config.headTime))
        co_return co_await answerAndClose(connection->stream, busyPage(), gateway);
    PublicVisit visit = publicVisit(*connection, gateway.config, false, gateway.config.publicPort);
    co_await servePublic(std::move(connection), gateway, std::move(visit));
}

}  // namespace tunnel
