#include "gateway/streams/listener.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <asio/ip/v6_only.hpp>

#include "gateway/config.hpp"
#include "gateway/limits/address_ranges.hpp"
#include "shared/sockets.hpp"
#include "shared/error_text.hpp"
#include "shared/output.hpp"

namespace tunnel {

namespace {

// After a failed accept (out of descriptors, say) the loop pauses instead
// of spinning.
constexpr auto acceptPause = std::chrono::milliseconds(100);

// Asio's system category maps no code onto std::errc, so the system's
// numbers are compared as they came.
bool addressMissing(const std::error_code& ec)
{
    return ec.category() == asio::error::get_system_category() &&
           (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT);
}

// Opens, binds and listens; the error of the step that failed.
std::error_code bindOne(Acceptor& acceptor, const Endpoint& endpoint)
{
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(Acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    ec.clear();
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// A trusted proxy, the operator's own front, carries everyone's
// connections: it has no share of its own.
bool sharedFreely(const Config& config, const Socket& socket)
{
    if (config.trustedProxies.empty()) return false;
    std::error_code ec;
    const Endpoint peer = socket.remote_endpoint(ec);
    return !ec && inRanges(config.trustedProxies, peer.address());
}

Task<void> acceptLoop(Acceptor& acceptor, Gateway& gateway, Handler handler)
{
    std::error_code ignored;
    const Endpoint local = acceptor.local_endpoint(ignored);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            logLine("Accepting on " + endpointText(local) + " failed: " + systemText(ec));
            asio::steady_timer pause(acceptor.get_executor(), acceptPause);
            co_await pause.async_wait(useTuple);
            continue;
        }
        // An address over its share is refused before it takes a place in
        // the gateway's count, which another address then still finds.
        AddressShare share;
        const std::string key = peerKey(socket);
        if (!sharedFreely(gateway.config, socket) && !takeAddressShare(gateway.limits, key, share)) {
            closeQuietly(socket);
            continue;
        }
        auto connection = std::make_unique<Connection>(std::move(socket));
        if (!admitConnection(gateway.connections, connection->counted)) {
            closeQuietly(connection->stream.socket);
            continue;
        }
        setConnectionOptions(connection->stream.socket);
        connection->addressKey = key;
        connection->share = std::move(share);
        asio::co_spawn(acceptor.get_executor(), handler(std::move(connection), gateway), asio::detached);
    }
}

}  // namespace

Listeners openListeners(asio::io_context& io, const std::vector<std::string>& addresses, unsigned short port)
{
    Listeners out;
    out.port = port;
    std::string skipped;
    for (const auto& text : addresses) {
        std::error_code ec;
        const Endpoint endpoint(asio::ip::make_address(text, ec), out.port);
        Acceptor acceptor(io);
        if (!ec) ec = bindOne(acceptor, endpoint);
        if (ec && addressMissing(ec)) {
            if (skipped.empty()) skipped = endpointText(endpoint) + ": " + systemText(ec);
            continue;
        }
        if (ec) {
            out.error = "listen tcp " + endpointText(endpoint) + ": " + systemText(ec);
            return out;
        }
        out.port = acceptor.local_endpoint(ec).port();
        out.acceptors.push_back(std::move(acceptor));
    }
    if (out.acceptors.empty()) out.error = skipped.empty() ? "no listen address" : "listen tcp " + skipped;
    return out;
}

std::vector<std::string> loopbackAddresses(const std::vector<std::string>& addresses)
{
    std::vector<std::string> out;
    for (const auto& address : addresses) {
        std::error_code ec;
        const auto ip = asio::ip::make_address(address, ec);
        if (!ec && ip.is_loopback()) out.push_back(address);
    }
    if (out.empty()) out = {"127.0.0.1", "::1"};
    return out;
}

std::string listenersText(const Listeners& listeners)
{
    std::string out;
    for (const auto& acceptor : listeners.acceptors) {
        std::error_code ignored;
        if (!out.empty()) out += ", ";
        out += endpointText(acceptor.local_endpoint(ignored));
    }
    return out;
}

namespace {

void acceptOn(Listeners& listeners, Gateway& gateway, Handler handler)
{
    for (auto& acceptor : listeners.acceptors)
        asio::co_spawn(acceptor.get_executor(), acceptLoop(acceptor, gateway, handler), asio::detached);
}

// On the acceptor's own loop: its accept loop ends with the wait it had.
Task<void> closeAcceptor(Acceptor& acceptor)
{
    std::error_code ignored;
    acceptor.close(ignored);
    co_return;
}

Task<void> closeAll(Listeners& listeners)
{
    for (auto& acceptor : listeners.acceptors) {
        co_await asio::co_spawn(acceptor.get_executor(), closeAcceptor(acceptor), useTuple);
    }
}

// The same listening sockets, for another loop to accept on. A descriptor
// that cannot be copied ends the process: a loop that accepts nothing
// would be a loop half the connections never reach.
std::unique_ptr<Listeners> shareWith(asio::io_context& loop, Listeners& listeners)
{
    auto out = std::make_unique<Listeners>();
    out->port = listeners.port;
    for (auto& acceptor : listeners.acceptors) {
        std::error_code ec;
        const Endpoint local = acceptor.local_endpoint(ec);
        const int copy = ec ? -1 : ::dup(acceptor.native_handle());
        if (copy < 0) fatalLog("Failed to share the listening socket " + endpointText(local) + " between threads");
        Acceptor shared(loop);
        shared.assign(local.protocol(), copy, ec);
        if (ec) fatalLog("Failed to share the listening socket " + endpointText(local) + ": " + systemText(ec));
        out->acceptors.push_back(std::move(shared));
    }
    return out;
}

}  // namespace

void startAccepting(EventLoops& loops, Listeners& listeners, Gateway& gateway, Handler handler)
{
    loops.accepting.push_back(&listeners);
    acceptOn(listeners, gateway, handler);
    for (std::size_t i = 1; i < loops.loops.size(); ++i) {
        loops.shared.push_back(shareWith(*loops.loops[i], listeners));
        acceptOn(*loops.shared.back(), gateway, handler);
    }
}

Task<void> stopAccepting(EventLoops& loops)
{
    // A port listens until the last copy of its socket is closed.
    for (Listeners* listeners : loops.accepting) co_await closeAll(*listeners);
    for (auto& listeners : loops.shared) co_await closeAll(*listeners);
}

}  // namespace tunnel
