#include "gateway/routing/public_relay.hpp"

#include <array>
#include <chrono>

#include "gateway/http/http_reply.hpp"
#include "gateway/http/own_answer.hpp"
#include "gateway/routing/relay_watch.hpp"
#include "shared/deadline.hpp"
#include "shared/relay.hpp"

namespace tunnel {

namespace {

enum : int { publicToClient = 0, clientToPublic = 1 };

// How long the visitor has to take in the end of an exchange.
constexpr auto goodbyeTime = std::chrono::seconds(2);

// What a bridge counts into: the gateway's totals and its tunnel's own.
struct BridgeCounts {
    BridgeCounts(Metrics& gatewayCounts, std::shared_ptr<TunnelTraffic> tunnelCounts)
        : metrics(gatewayCounts),
          traffic(std::move(tunnelCounts)),
          toTunnel{&metrics.bytesToTunnels, &traffic->bytes},
          toVisitor{&metrics.bytesToVisitors, &traffic->bytes}
    {
    }
    Metrics& metrics;
    std::shared_ptr<TunnelTraffic> traffic;
    std::array<std::atomic<std::uint64_t>*, 2> toTunnel;
    std::array<std::atomic<std::uint64_t>*, 2> toVisitor;
};

// What the request direction leaves for the bridge's end, in the bridge's
// frame, which outlives it.
struct RequestSide {
    std::optional<Route> elsewhere;  // the route of the head that left the bridge
    bool brokenFraming = false;
};

bool sameTunnel(const std::weak_ptr<Tunnel>& bridged, const Route& route)
{
    const auto* tunnelRoute = std::get_if<TunnelRoute>(&route);
    return tunnelRoute && !bridged.owner_before(tunnelRoute->tunnel) && !tunnelRoute->tunnel.owner_before(bridged);
}

// `prefix` and the first `count` bytes the reader holds, in one write;
// those bytes are then used up.
Task<std::error_code> writeWithHeld(Stream& to, std::string_view prefix, LineReader& from, std::size_t count,
                                    std::chrono::milliseconds limit, const BridgeCounts& counts)
{
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(prefix),
                                                   asio::buffer(heldBytes(from).substr(0, count))};
    tallyBytes(counts.toTunnel, asio::buffer_size(pieces));
    std::error_code ec;
    if (asio::buffer_size(pieces) > 0) ec = co_await writeAll(to, pieces, limit);
    consumeHeld(from, count);
    co_return ec;
}

// Sends one request's head and its body, which is counted as it passes and
// never held beyond the reader's buffer. A visitor that ends before the
// body it promised has failed, not finished: the tunnel must not take the
// cut body for a whole one.
Task<std::error_code> forwardRequest(LineReader& from, Stream& to, const TunnelRoute& route, RequestSide& side,
                                     RelayWatch& watch, std::chrono::milliseconds limit, const BridgeCounts& counts)
{
    add(counts.metrics.requestsRelayed);
    add(counts.traffic->requests);
    watch.clock.answerOwed = true;
    requestMoved(watch);
    // A connection handed over is copied on by the caller, from the held
    // bytes on.
    if (route.framing.kind == BodyKind::rest) co_return co_await writeWithHeld(to, route.head, from, 0, limit, counts);
    BodyProgress body = startBody(route.framing);
    BodyStep step = advanceBody(body, heldBytes(from));
    std::error_code ec = co_await writeWithHeld(to, route.head, from, step.taken, limit, counts);
    watch.requestUnderWay = step.status == BodyStatus::more;
    while (!ec && step.status == BodyStatus::more) {
        if ((ec = co_await fillReader(from))) break;
        requestMoved(watch);
        step = advanceBody(body, heldBytes(from));
        ec = co_await writeWithHeld(to, std::string_view(), from, step.taken, limit, counts);
    }
    watch.requestUnderWay = false;
    if (ec == asio::error::eof) ec = asio::error::connection_aborted;
    if (!ec && step.status == BodyStatus::broken) {
        side.brokenFraming = true;
        ec = std::make_error_code(std::errc::protocol_error);
    }
    co_return ec;
}

// The request direction as a task of its own: request after request for
// the bridged tunnel; a clean end (asio::error::eof) once the visitor has
// finished between requests or a head for elsewhere came, each passed on
// as a half-close.
Task<void> forwardRequests(Connection& publicSide, Stream& to, TunnelRoute route, std::weak_ptr<Tunnel> bridged,
                           Gateway& gateway, const PublicVisit& visit, RequestSide& side, CopyResults& results,
                           RelayWatch& watch, const BridgeCounts& counts)
{
    const auto limit = gateway.config.writeTime;
    std::error_code ec;
    for (;;) {
        if ((ec = co_await forwardRequest(publicSide.reader, to, route, side, watch, limit, counts))) break;
        if (route.framing.kind == BodyKind::rest) {
            watch.handedOver = true;
            CopyTask copy;
            copy.clock = &watch.clock;
            copy.writeLimit = limit;
            copy.tallies = counts.toTunnel;
            ec = co_await copyStream(publicSide.reader, to, true, copy);
            break;
        }
        Route next = co_await readRoute(publicSide, gateway, visit);
        if (std::holds_alternative<ReadFailed>(next)) {
            // The visitor's end between requests is its clean end; a
            // failure (a reset, a head cut short) ends with its error.
            if (publicSide.stream.socket.is_open()) {
                ec = asio::error::eof;
                shutDownSending(to);
            } else {
                ec = asio::error::connection_aborted;
            }
            break;
        }
        if (sameTunnel(bridged, next)) {
            route = std::get<TunnelRoute>(std::move(next));
            continue;
        }
        side.elsewhere = std::move(next);
        shutDownSending(to);
        ec = asio::error::eof;
        break;
    }
    putResult(results, CopyEnd{ec, publicToClient});
}

// Both ends after a failure: resets, so neither peer takes what it got for
// something whole, and nothing stays open.
Task<void> abortRelay(CopyResults& results, Connection& publicSide, Connection& clientSide)
{
    abortStream(clientSide.stream);
    abortStream(publicSide.stream);
    co_await awaitCopies(results);
}

}  // namespace

Task<std::optional<Route>> relayPublic(Connection& publicSide, Connection& clientSide, TunnelRoute first,
                                       std::weak_ptr<Tunnel> bridged, Gateway& gateway, const PublicVisit& visit)
{
    auto ex = co_await asio::this_coro::executor;
    CopyResults results(ex);
    RequestSide side;
    const BridgeCounts counts(gateway.metrics, first.traffic);
    auto watch = startWatch(publicSide.stream, clientSide.stream, gateway.config);
    ++results.running;
    asio::co_spawn(ex,
                   forwardRequests(publicSide, clientSide.stream, std::move(first), std::move(bridged), gateway,
                                   visit, side, results, *watch, counts),
                   asio::detached);
    CopyTask answer;
    answer.task = clientToPublic;
    answer.clock = &watch->clock;
    answer.writeLimit = gateway.config.writeTime;
    answer.tallies = counts.toVisitor;
    startCopy(results, clientSide.reader, publicSide.stream, false, answer);
    const CopyEnd end = co_await awaitRelayEnd(results, publicToClient);
    stopWatch(*watch);
    if (side.brokenFraming) {
        abortStream(clientSide.stream);
        co_await awaitCopies(results);
        co_await answerAndClose(publicSide.stream,
                                pageResponse(400, "Bad request", "<p>The request's chunked body is malformed.</p>\n"),
                                gateway);
        co_return std::nullopt;
    }
    // A failed request (a visitor gone mid-body, a reset, a deadline) is
    // reset both ways. A failed answer is ended as it was: without framed
    // answers, a tunnel's reset after a whole answer (a local server that
    // closes with input unread) cannot be told from a cut one.
    if (end.task == publicToClient && !endedCleanly(end)) {
        co_await abortRelay(results, publicSide, clientSide);
        co_return std::nullopt;
    }
    if (!endedCleanly(end)) {
        co_await endRelay(results, clientSide.stream, publicSide.stream);
        co_return std::nullopt;
    }
    closeStream(clientSide.stream);
    if (side.elsewhere) {
        co_await awaitCopies(results);
        co_return std::move(side.elsewhere);
    }
    // The answer ended with the tunnel's end. The request direction may
    // still wait on the visitor: woken now, and within goodbyeTime at the
    // latest; then the visitor learns the answer is complete (over TLS, by
    // close_notify), not cut off.
    {
        Deadline goodbye(publicSide.stream, goodbyeTime);
        std::error_code ignored;
        publicSide.stream.socket.cancel(ignored);
        co_await awaitCopies(results);
    }
    co_await finishStream(publicSide.stream, goodbyeTime);
    co_return std::nullopt;
}

}  // namespace tunnel
