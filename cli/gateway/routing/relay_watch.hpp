// The watchdog of a bridge between a visitor and a tunnel: when nothing has
// moved either way for too long, both connections are reset. How long
// depends on what is owed: between requests a connection may stay idle for
// the idle time; while an answer is owed (sent, not begun), a request body
// is under way, or the connection was handed over after an upgrade, the
// stall time. A write that the other side does not take has a deadline of
// its own (see writeAll). One timer per bridge, set again only when it
// fires: moving bytes costs a clock reading, not a timer.
#pragma once

#include <chrono>
#include <memory>

#include "gateway/config.hpp"
#include "shared/relay.hpp"
#include "shared/stream.hpp"

namespace tunnel {

struct RelayWatch {
    explicit RelayWatch(const asio::any_io_executor& ex) : timer(ex) {}
    RelayClock clock;                 // the copy tasks report to it
    bool requestUnderWay = false;     // a request body is being forwarded
    bool handedOver = false;          // after an Upgrade or CONNECT
    bool armed = true;
    Stream* visitorSide = nullptr;
    Stream* tunnelSide = nullptr;
    std::chrono::milliseconds idle{};
    std::chrono::milliseconds stall{};
    asio::steady_timer timer;
};

// Starts watching; the streams must outlive the watch or stopWatch.
std::shared_ptr<RelayWatch> startWatch(Stream& visitorSide, Stream& tunnelSide, const Config& config);

void stopWatch(RelayWatch& watch);

// The request's side moved bytes.
void requestMoved(RelayWatch& watch);

}  // namespace tunnel
