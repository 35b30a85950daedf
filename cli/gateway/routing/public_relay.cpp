#include "gateway/routing/public_relay.hpp"

#include <chrono>

#include "gateway/http/http_reply.hpp"
#include "gateway/http/own_answer.hpp"
#include "gateway/routing/answer_side.hpp"
#include "gateway/routing/framed_copy.hpp"
#include "gateway/routing/relay_watch.hpp"
#include "shared/deadline.hpp"
#include "shared/relay.hpp"

namespace tunnel {

namespace {

enum : int { publicToClient = 0, clientToPublic = 1 };

// How long the visitor has to take in the end of an exchange.
constexpr auto goodbyeTime = std::chrono::seconds(2);

// What a bridge counts into: the gateway's totals and its tunnel's own.
// In the bridge's frame, which outlives both directions.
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
    ByteTallies toTunnel;
    ByteTallies toVisitor;
};

// What the request direction leaves for the bridge's end, in the bridge's
// frame, which outlives it.
struct RequestSide {
    std::optional<Route> elsewhere;  // the route of the head that left the bridge
    bool brokenFraming = false;
};

// Sends one request's head and its body, and tells the answer side an
// answer is owed. A visitor that ends before the body it promised has
// failed, not finished: the tunnel must not take the cut body for a whole
// one.
Task<std::error_code> forwardRequest(LineReader& from, Stream& to, const TunnelRoute& route, RequestSide& side,
                                     BridgeExchange& exchange, RelayWatch& watch, std::chrono::milliseconds limit,
                                     const BridgeCounts& counts)
{
    add(counts.metrics.requestsRelayed);
    add(counts.traffic->requests);
    watch.clock.answerOwed = true;
    oweAnswer(exchange, route.asked);
    if (route.asked.upgrade || route.asked.connect) exchange.switching = Switch::asked;
    const FramedEnd end =
        co_await copyFramed(from, to, route.head, route.framing, watch, Way::request, limit, counts.toTunnel);
    side.brokenFraming = end.broken;
    co_return end.ec;
}

// After a request that asked to switch protocols, nothing more is read
// from the visitor until the tunnel has answered it: what follows a 101
// is the other protocol's, not a request.
Task<bool> switchAgreed(BridgeExchange& exchange)
{
    while (exchange.switching == Switch::asked && !exchange.answersEnded)
        co_await exchange.requestWake.async_wait(useTuple);
    co_return exchange.switching == Switch::agreed && !exchange.answersEnded;
}

// The request direction as a task of its own: request after request for
// the bridged tunnel; a clean end (asio::error::eof) once the visitor has
// finished between requests (passed on as a half-close), sent a request
// that said it was the last, or a head for elsewhere came, which is sent
// on only after the answers owed here.
Task<void> forwardRequests(Connection& publicSide, Stream& to, TunnelRoute route, BridgeTarget bridged,
                           Gateway& gateway, const PublicVisit& visit, RequestSide& side, BridgeExchange& exchange,
                           CopyResults& results, RelayWatch& watch, const BridgeCounts& counts)
{
    const auto limit = gateway.config.writeTime;
    std::error_code ec;
    for (;;) {
        if ((ec = co_await forwardRequest(publicSide.reader, to, route, side, exchange, watch, limit, counts))) break;
        if (exchange.switching == Switch::asked && co_await switchAgreed(exchange)) {
            CopyTask copy;
            copy.clock = &watch.clock;
            copy.writeLimit = limit;
            copy.tallies = counts.toTunnel;
            ec = co_await copyStream(publicSide.reader, to, true, copy);
            break;
        }
        // A request that said it is the last ends what is read from the
        // visitor: its answer still comes, then the connection's end.
        if (exchange.answersEnded || route.last) {
            ec = asio::error::eof;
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
        // The tunnel learns no request follows; its answers still come.
        side.elsewhere = std::move(next);
        shutDownSending(to);
        ec = asio::error::eof;
        break;
    }
    exchange.requestsEnded = true;
    // The answer side, with nothing owed, waits on the tunnel's stream.
    std::error_code ignored;
    if (nothingOwed(exchange)) to.socket.cancel(ignored);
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

// The answer owed could not be framed and none of it went out: the
// visitor learns so, and the connection ends, the tunnel's with a reset.
Task<void> refuseAnswer(CopyResults& results, Connection& publicSide, Connection& clientSide, Gateway& gateway)
{
    abortStream(clientSide.stream);
    std::error_code ignored;
    publicSide.stream.socket.cancel(ignored);
    co_await awaitCopies(results);
    const std::string why = "<p>The tunnel's answer is not valid HTTP or its length cannot be told.</p>\n";
    co_await answerAndClose(publicSide.stream, pageResponse(502, "Bad answer", why), gateway);
}

}  // namespace

Task<std::optional<Route>> relayPublic(Connection& publicSide, Connection& clientSide, TunnelRoute first,
                                       BridgeTarget bridged, Gateway& gateway, const PublicVisit& visit)
{
    auto ex = co_await asio::this_coro::executor;
    CopyResults results(ex);
    RequestSide side;
    BridgeExchange exchange(ex);
    exchange.tunnelName = first.name;
    exchange.domain = gateway.config.domain;
    const BridgeCounts counts(gateway.metrics, first.traffic);
    BridgeEntry owned;
    enterBridge(owned, first.bridges, publicSide.stream, clientSide.stream);
    auto watch = startWatch(publicSide.stream, clientSide.stream, gateway.config);
    results.running += 2;
    asio::co_spawn(ex,
                   forwardRequests(publicSide, clientSide.stream, std::move(first), std::move(bridged), gateway,
                                   visit, side, exchange, results, *watch, counts),
                   asio::detached);
    asio::co_spawn(ex,
                   forwardAnswers(clientSide.reader, publicSide.stream, exchange, *watch, gateway.config.writeTime,
                                  counts.toVisitor, results, clientToPublic),
                   asio::detached);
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
    if (exchange.badAnswer) {
        co_await refuseAnswer(results, publicSide, clientSide, gateway);
        co_return std::nullopt;
    }
    // A failed request or answer (a visitor gone mid-body, a reset, a
    // deadline, an answer cut short or broken mid-body) is reset both
    // ways, so neither peer takes what it got for something whole.
    if (!endedCleanly(end)) {
        co_await abortRelay(results, publicSide, clientSide);
        co_return std::nullopt;
    }
    // The tunnel's answers owed here have all ended: its data connection
    // is closed, so nothing it writes later reaches anyone.
    closeStream(clientSide.stream);
    if (side.elsewhere && !exchange.endedByClose) {
        co_await awaitCopies(results);
        co_return std::move(side.elsewhere);
    }
    // The last answer ended with the tunnel's end, or the visitor finished.
    // The request direction may still wait on the visitor: woken now, and
    // within goodbyeTime at the latest; then the visitor learns the answer
    // is complete (over TLS, by close_notify), not cut off.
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
