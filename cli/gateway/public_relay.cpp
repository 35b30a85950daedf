#include "gateway/public_relay.hpp"

#include <array>

#include "gateway/http_reply.hpp"
#include "shared/relay.hpp"
#include "shared/sockets.hpp"

namespace tunnel {

namespace {

enum : int { publicToClient = 0, clientToPublic = 1 };

// What the request direction leaves for the bridge's end, in the bridge's
// frame, which outlives it.
struct RequestSide {
    std::optional<RoutedHead> elsewhere;  // the head that left the bridge
    bool brokenFraming = false;
};

bool sameTunnel(const std::weak_ptr<Tunnel>& bridged, const Route& route)
{
    const auto* tunnelRoute = std::get_if<TunnelRoute>(&route);
    return tunnelRoute && !bridged.owner_before(tunnelRoute->tunnel) && !tunnelRoute->tunnel.owner_before(bridged);
}

// `prefix` and the first `count` bytes the reader holds, in one write;
// those bytes are then used up.
Task<std::error_code> writeWithHeld(Socket& to, std::string_view prefix, LineReader& from, std::size_t count)
{
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(prefix),
                                                   asio::buffer(heldBytes(from).substr(0, count))};
    std::error_code ec;
    if (asio::buffer_size(pieces) > 0) std::tie(ec, std::ignore) = co_await asio::async_write(to, pieces, useTuple);
    consumeHeld(from, count);
    co_return ec;
}

// Sends one request's head and its body, which is counted as it passes and
// never held beyond the reader's buffer.
Task<std::error_code> forwardRequest(LineReader& from, Socket& to, const TunnelRoute& route, RequestSide& side)
{
    // A connection handed over is copied on by the caller, from the held
    // bytes on.
    if (route.framing.kind == BodyKind::rest) co_return co_await writeWithHeld(to, route.head, from, 0);
    BodyProgress body = startBody(route.framing);
    BodyStep step = advanceBody(body, heldBytes(from));
    std::error_code ec = co_await writeWithHeld(to, route.head, from, step.taken);
    while (!ec && step.status == BodyStatus::more) {
        if ((ec = co_await fillReader(from))) break;
        step = advanceBody(body, heldBytes(from));
        ec = co_await writeWithHeld(to, std::string_view(), from, step.taken);
    }
    if (!ec && step.status == BodyStatus::broken) {
        side.brokenFraming = true;
        ec = std::make_error_code(std::errc::protocol_error);
    }
    co_return ec;
}

// The request direction as a task of its own: request after request for
// the bridged tunnel; a clean end (asio::error::eof) once the visitor has
// finished or a head for elsewhere came, each passed on as a half-close.
Task<void> forwardRequests(Connection& publicSide, Socket& to, TunnelRoute route, std::weak_ptr<Tunnel> bridged,
                           Gateway& gateway, const PublicVisit& visit, RequestSide& side, CopyResults& results)
{
    std::error_code ec;
    for (;;) {
        if ((ec = co_await forwardRequest(publicSide.reader, to, route, side))) break;
        if (route.framing.kind == BodyKind::rest) {
            ec = co_await copyStream(publicSide.reader, to, true);
            break;
        }
        RoutedHead next = co_await readRoutedHead(publicSide, gateway, visit, HeadWait::fromFirstByte);
        if (next.head.status != HeadStatus::failed && sameTunnel(bridged, next.route)) {
            route = std::get<TunnelRoute>(std::move(next.route));
            continue;
        }
        if (next.head.status != HeadStatus::failed) side.elsewhere = std::move(next);
        std::error_code ignored;
        to.shutdown(Socket::shutdown_send, ignored);
        ec = asio::error::eof;
        break;
    }
    putResult(results, CopyEnd{ec, publicToClient});
}

}  // namespace

Task<std::optional<RoutedHead>> relayPublic(Connection& publicSide, Connection& clientSide, TunnelRoute first,
                                            std::weak_ptr<Tunnel> bridged, Gateway& gateway, const PublicVisit& visit)
{
    auto ex = co_await asio::this_coro::executor;
    CopyResults results(ex);
    RequestSide side;
    ++results.running;
    asio::co_spawn(ex,
                   forwardRequests(publicSide, clientSide.socket, std::move(first), std::move(bridged), gateway,
                                   visit, side, results),
                   asio::detached);
    startCopy(results, clientSide.reader, publicSide.socket, false, clientToPublic);
    const CopyEnd end = co_await awaitRelayEnd(results, publicToClient);
    if (side.elsewhere && end.task == clientToPublic && endedCleanly(end)) {
        closeQuietly(clientSide.socket);
        co_await awaitCopies(results);
        co_return std::move(side.elsewhere);
    }
    if (side.brokenFraming) {
        closeQuietly(clientSide.socket);
        co_await awaitCopies(results);
        co_await sendAndClose(publicSide.socket,
                              pageResponse(400, "Bad request", "<p>The request's chunked body is malformed.</p>\n"));
        co_return std::nullopt;
    }
    co_await endRelay(results, clientSide.socket, publicSide.socket);
    co_return std::nullopt;
}

}  // namespace tunnel
