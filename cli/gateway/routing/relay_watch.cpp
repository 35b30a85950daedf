#include "gateway/routing/relay_watch.hpp"

#include <algorithm>

namespace tunnel {

namespace {

bool owed(const RelayWatch& watch) { return watch.clock.answerOwed || watch.requestUnderWay || watch.handedOver; }

std::chrono::steady_clock::time_point dueAt(const RelayWatch& watch)
{
    return watch.clock.lastMoved + (owed(watch) ? watch.stall : watch.idle);
}

void arm(const std::shared_ptr<RelayWatch>& watch)
{
    // No later than the shorter deadline from now: what is owed can change
    // (a request begins) before the timer fires, and it is set again only
    // when it fires.
    const auto soonest = std::chrono::steady_clock::now() + std::min(watch->idle, watch->stall);
    watch->timer.expires_at(std::min(dueAt(*watch), soonest));
    watch->timer.async_wait([watch](std::error_code ec) {
        if (ec || !watch->armed) return;
        if (std::chrono::steady_clock::now() < dueAt(*watch)) return arm(watch);
        watch->armed = false;
        // Idle between requests, the connection ends in order, as a kept-
        // alive connection does. With something owed, a reset: neither
        // side may take what it got for a complete answer or request.
        if (owed(*watch)) {
            abortStream(*watch->tunnelSide);
            abortStream(*watch->visitorSide);
        } else {
            closeStream(*watch->tunnelSide);
            closeStream(*watch->visitorSide);
        }
    });
}

}  // namespace

std::shared_ptr<RelayWatch> startWatch(Stream& visitorSide, Stream& tunnelSide, const Config& config)
{
    auto watch = std::make_shared<RelayWatch>(visitorSide.socket.get_executor());
    watch->visitorSide = &visitorSide;
    watch->tunnelSide = &tunnelSide;
    watch->idle = config.idleTime;
    watch->stall = config.stallTime;
    arm(watch);
    return watch;
}

void stopWatch(RelayWatch& watch)
{
    watch.armed = false;
    watch.timer.cancel();
}

void requestMoved(RelayWatch& watch) { watch.clock.lastMoved = std::chrono::steady_clock::now(); }

}  // namespace tunnel
