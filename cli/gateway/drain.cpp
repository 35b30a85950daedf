#include "gateway/drain.hpp"

#include <csignal>
#include <memory>
#include <string>

#include <asio/signal_set.hpp>

#include "gateway/fleet/fleet.hpp"
#include "gateway/fleet/node_lease.hpp"
#include "gateway/streams/listener.hpp"
#include "shared/open_connections.hpp"
#include "shared/output.hpp"

namespace tunnel {

namespace {

using Clock = std::chrono::steady_clock;

// How often the count of open connections is looked at while draining: a
// look is one atomic read, and an exit this much after the last close is
// soon enough.
constexpr auto drainLook = std::chrono::milliseconds(20);

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

std::string connectionsText(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

// "3 connections (2 public, 1 peer)"
std::string openText(const Metrics& metrics)
{
    std::string kinds;
    for (std::size_t kind = 0; kind < connectionKinds; ++kind) {
        const std::int64_t count = metrics.connectionsOpen[kind].load(std::memory_order_relaxed);
        if (count <= 0) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += std::to_string(count) + " " + std::string(connectionKindNames[kind]);
    }
    const std::string total = connectionsText(openConnections());
    return kinds.empty() ? total : total + " (" + kinds + ")";
}

// Ends the process as the signal ends one, whatever is still open.
Task<void> exitOnSecond(std::shared_ptr<asio::signal_set> signals)
{
    auto [ec, signal] = co_await signals->async_wait(useTuple);
    if (ec) co_return;
    logLine("Draining: a second " + signalName(signal) + ", so the gateway exits at once with " +
            connectionsText(openConnections()) + " still open");
    flushOutput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

Task<void> drainWhenAsked(EventLoops& loops, Gateway& gateway, std::shared_ptr<asio::signal_set> signals)
{
    auto [ec, signal] = co_await signals->async_wait(useTuple);
    if (ec) co_return;
    const Clock::time_point deadline = Clock::now() + gateway.config.drainTimeout;
    asio::co_spawn(signals->get_executor(), exitOnSecond(signals), asio::detached);
    co_await stopAccepting(loops);
    logLine("Draining on " + signalName(signal) + ": every listener is closed, so new connections are refused; "
            "a second SIGTERM or SIGINT exits at once");
    const std::size_t ended = co_await endEveryTunnel(gateway.names);
    logLine("Draining: " + std::to_string(ended) + (ended == 1 ? " tunnel" : " tunnels") +
            " of this gateway ended and their clients were told");
    if (gateway.names.fleet) co_await leaveFleet(*gateway.names.fleet);
    logLine("Draining: waiting up to " + durationText(gateway.config.drainTimeout) + " for " +
            openText(gateway.metrics) + " still open to finish");
    asio::steady_timer look(signals->get_executor());
    while (openConnections() > 0 && Clock::now() < deadline) {
        look.expires_after(drainLook);
        co_await look.async_wait(useTuple);
    }
    if (openConnections() == 0) {
        logLine("Drained: no connection is open; the gateway exits");
    } else {
        logLine("Draining: the drain timeout of " + durationText(gateway.config.drainTimeout) + " passed with " +
                openText(gateway.metrics) + " still open; the gateway exits");
    }
    exitAfterOutput(0);
}

}  // namespace

void drainOnSignal(EventLoops& loops, Gateway& gateway)
{
    // Registered now, not when the loop first runs the task: a signal in
    // between would end the process at once.
    auto signals = std::make_shared<asio::signal_set>(firstLoop(loops), SIGTERM, SIGINT);
    asio::co_spawn(firstLoop(loops), drainWhenAsked(loops, gateway, signals), asio::detached);
}

}  // namespace tunnel
