#include "gateway/fleet/node_lease.hpp"

#include <memory>

#include "gateway/fleet/fleet.hpp"
#include "gateway/tunnels/fleet_names.hpp"
#include "shared/output.hpp"

namespace tunnel {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a failed grant or renewal is tried again.
constexpr auto retryTime = std::chrono::milliseconds(500);

std::string seconds(std::int64_t count) { return std::to_string(count) + "s"; }

// Fires a whole TTL after the last renewal was sent: the store renewed it
// later than that, so its keys outlive this moment.
Task<void> fenceWhenDue(TunnelNames& names, std::shared_ptr<asio::steady_timer> fence)
{
    Fleet& fleet = *names.fleet;
    for (;;) {
        auto [ec] = co_await fence->async_wait(useTuple);
        if (ec) continue;  // moved by a renewal
        fence->expires_at(Clock::time_point::max());
        if (fleet.lease.exchange(0) == 0) continue;
        takeForgotten(fleet);  // gone with the lease
        const std::size_t ended = co_await endAllTunnels(names);
        logLine("Fleet: the lease was not renewed within its TTL, so the name store may give this node's names to "
                "other nodes: " + std::to_string(ended) + " tunnel(s) ended; registrations are refused until the "
                "store answers again");
    }
}

Task<void> retryForgotten(Fleet& fleet)
{
    std::vector<KeyValue> keys = takeForgotten(fleet);
    for (KeyValue& key : keys) {
        co_await forgetKey(fleet, std::move(key.key), std::move(key.value));
    }
}

// A new lease; how long until the next try.
Task<Clock::duration> grant(Fleet& fleet, asio::steady_timer& fence, bool& failing)
{
    const Clock::time_point sent = Clock::now();
    const std::optional<Lease> granted = co_await grantLease(fleet.link, fleet.settings.leaseTtl.count());
    if (!granted) {
        if (!failing)
            logLine("Fleet: cannot reach the name store; registrations are refused until it answers");
        failing = true;
        co_return retryTime;
    }
    fence.expires_at(sent + std::chrono::seconds(granted->ttlSeconds));
    leaseHoldsUntil(fleet, fence.expiry());
    fleet.lease.store(granted->id);
    failing = false;
    logLine("Fleet: the name store granted this node a lease of " + seconds(granted->ttlSeconds) +
            "; registrations are taken");
    co_return std::chrono::milliseconds(granted->ttlSeconds * 1000 / 3);
}

Task<Clock::duration> renew(Fleet& fleet, std::int64_t lease, asio::steady_timer& fence, bool& failing)
{
    const Clock::time_point sent = Clock::now();
    const std::optional<std::int64_t> ttl = co_await keepLeaseAlive(fleet.link, lease);
    if (fleet.lease.load() != lease) co_return Clock::duration::zero();  // fenced meanwhile
    if (ttl && *ttl > 0) {
        fence.expires_at(sent + std::chrono::seconds(*ttl));
        leaseHoldsUntil(fleet, fence.expiry());
        if (failing) logLine("Fleet: the name store answers again; the lease is renewed");
        failing = false;
        co_await retryForgotten(fleet);
        co_return std::chrono::milliseconds(*ttl * 1000 / 3);
    }
    if (ttl) {
        // The store no longer knows the lease: its keys are gone already.
        fence.expires_at(Clock::now());
        leaseHoldsUntil(fleet, Clock::time_point());
        co_return retryTime;
    }
    if (!failing) logLine("Fleet: cannot renew the lease: the name store does not answer");
    failing = true;
    co_return retryTime;
}

// Where the node's peer port is, under the lease in use: put once per
// lease, tried again with each renewal until the store took it. True once
// it did.
Task<bool> announcePeer(Fleet& fleet, std::int64_t lease)
{
    if (fleet.settings.peer.empty() || lease == 0) co_return false;
    co_return co_await putKey(fleet.link, nodeKey(fleet.settings.node), fleet.settings.peer, lease);
}

Task<void> renewLease(TunnelNames& names, std::shared_ptr<asio::steady_timer> fence)
{
    Fleet& fleet = *names.fleet;
    asio::steady_timer pause(fleet.link.loop);
    bool failing = false;  // the log was told the store does not answer
    std::int64_t announced = 0;  // the lease the peer port was put under
    while (!fleet.leaving.load()) {
        const std::int64_t lease = fleet.lease.load();
        Clock::duration next = retryTime;
        if (lease == 0) {
            next = co_await grant(fleet, *fence, failing);
        } else {
            next = co_await renew(fleet, lease, *fence, failing);
        }
        const std::int64_t now = fleet.lease.load();
        if (now != announced) {
            // Not awaited inside a short-circuit condition: clang 14 with
            // optimisation builds one into a task that never resumes.
            const bool put = co_await announcePeer(fleet, now);
            if (put) announced = now;
        }
        pause.expires_after(next);
        co_await pause.async_wait(useTuple);
    }
}

}  // namespace

void keepNodeLease(TunnelNames& names)
{
    const asio::any_io_executor loop = names.fleet->link.loop;
    auto fence = std::make_shared<asio::steady_timer>(loop, Clock::time_point::max());
    asio::co_spawn(loop, fenceWhenDue(names, fence), asio::detached);
    asio::co_spawn(loop, renewLease(names, fence), asio::detached);
}

Task<void> leaveFleet(Fleet& fleet)
{
    fleet.leaving.store(true);
    leaseHoldsUntil(fleet, Clock::time_point());
    const std::int64_t lease = fleet.lease.exchange(0);
    if (lease == 0) co_return;
    const bool revoked = co_await revokeLease(fleet.link, lease);
    logLine(revoked ? "Fleet: this node left; its lease is revoked and its names are free"
                    : "Fleet: this node left without revoking its lease; its names are free within its TTL");
}

}  // namespace tunnel
