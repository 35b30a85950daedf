#include "gateway/tunnels/fleet_names.hpp"

#include <vector>

#include "gateway/fleet/peer_owners.hpp"
#include "gateway/tunnels/control_side.hpp"
#include "gateway/tunnels/one_step.hpp"
#include "shared/output.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

Claim claimFor(Created created)
{
    switch (created) {
    case Created::created: return Claim::online;
    case Created::taken: return Claim::nameTaken;
    case Created::noLease:
    case Created::unreachable: break;
    }
    return Claim::storeUnreachable;
}

// What a claim finds before it asks the store; `online` to go on.
Task<Claim> checkLocally(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName, const TokenSet& tokens)
{
    return inOneStep(names, [tunnel = std::move(tunnel), randomName, &tokens](Registry& registry) {
        if (registry.draining) return Claim::draining;
        if (tokenRevoked(*tunnel, tokens)) return Claim::tokenRemoved;
        if (randomName) tunnel->name = freshName(registry);
        if (nameTaken(registry, tunnel->name)) return Claim::nameTaken;
        return Claim::online;
    });
}

// The key is the tunnel's: it goes online unless the lease it was made
// with ended meanwhile (the node's tunnels were ended then) or its token
// was removed.
Task<Claim> finishClaim(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, std::string why, const TokenSet& tokens,
                        std::int64_t lease, std::string value)
{
    return inOneStep(names, [&names, tunnel = std::move(tunnel), why = std::move(why), &tokens, lease,
                             value = std::move(value)](Registry& registry) mutable {
        if (registry.draining) return Claim::draining;
        if (names.fleet->lease.load() != lease) return Claim::storeUnreachable;
        if (tokenRevoked(*tunnel, tokens)) return Claim::tokenRemoved;
        if (nameTaken(registry, tunnel->name)) return Claim::nameTaken;
        tunnel->storeValue = std::move(value);
        queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
        logLine("Tunnel " + tunnel->name + " online (" + why + ")");
        goOnline(registry, tunnel);
        return Claim::online;
    });
}

Task<std::shared_ptr<Tunnel>> sessionTunnel(TunnelNames& names, std::string id)
{
    return inOneStep(names, [id = std::move(id)](Registry& registry) {
        const Session* session = findSession(registry, id);
        return session ? session->tunnel : nullptr;
    });
}

struct ApprovalEnd {
    Settled settled;
    bool forget = false;  // the key was made but the tunnel does not go online
};

std::string approvalRefusal(Created created, const std::string& name)
{
    if (created == Created::taken) return "ERROR " + takenText(name) + "\n";
    return "ERROR " + std::string(storeUnreachableText) + "\n";
}

// The session may have ended while the store was asked (its client went
// away, it expired, another verdict came): then the key goes again.
Task<ApprovalEnd> finishApproval(TunnelNames& names, std::string id, std::shared_ptr<Tunnel> tunnel, Created created,
                                 std::int64_t lease, std::string value)
{
    return inOneStep(names, [&names, id = std::move(id), tunnel = std::move(tunnel), created, lease,
                             value = std::move(value)](Registry& registry) mutable {
        ApprovalEnd end;
        end.forget = created == Created::created;
        const Session* session = findSession(registry, id);
        if (!session || session->tunnel != tunnel) return end;
        end.settled.found = true;
        end.settled.name = tunnel->name;
        takeSession(registry, id);
        if (created == Created::created && names.fleet->lease.load() == lease && !nameTaken(registry, tunnel->name)) {
            end.forget = false;
            tunnel->storeValue = std::move(value);
            queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
            logLine("Tunnel " + tunnel->name + " approved, online");
            goOnline(registry, tunnel);
            return end;
        }
        logLine("Tunnel " + tunnel->name + " approved but refused: " +
                (created == Created::taken ? "the name is online on another node" : "no lease from the name store"));
        end.settled.notOnline = created == Created::taken
                                    ? "its name is online on another gateway of this fleet"
                                    : "the gateway cannot reach its name store; its client may try again later";
        refusePending(registry, tunnel, approvalRefusal(created, tunnel->name), std::nullopt);
        return end;
    });
}

struct Released {
    bool waited = false;
    std::string value;  // of its key, when it was online
};

Task<Released> releaseStep(TunnelNames& names, std::shared_ptr<Tunnel> tunnel)
{
    return inOneStep(names, [tunnel = std::move(tunnel)](Registry& registry) {
        Released released;
        released.waited = !tunnel->sessionId.empty();
        if (tunnel->online) released.value = tunnel->storeValue;
        removeTunnel(registry, tunnel);
        return released;
    });
}

}  // namespace

Task<Claim> claimInFleet(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName, std::string why,
                         const TokenSet& tokens)
{
    Fleet& fleet = *names.fleet;
    // A random name another node holds is not the client's to lose: it
    // gets another, a few times over.
    constexpr int randomNameTries = 4;
    Created created = Created::taken;
    std::string value;
    std::string key;
    // The lease the key is made under: the claim finishes only while the
    // node still holds that one. A lease granted after it, were the claim
    // to compare against that, would put the tunnel online with its key
    // gone with the old lease.
    std::int64_t lease = 0;
    for (int tries = 0; created == Created::taken && tries < (randomName ? randomNameTries : 1); ++tries) {
        const Claim local = co_await checkLocally(names, tunnel, randomName, tokens);
        if (local != Claim::online) co_return local;
        lease = fleet.lease.load();
        if (lease == 0) co_return Claim::storeUnreachable;
        value = nameValue(fleet);
        key = nameKey(tunnel->name);
        created = co_await createIfAbsent(fleet.link, key, value, lease);
    }
    if (created != Created::created) co_return claimFor(created);
    const Claim claim = co_await finishClaim(names, tunnel, std::move(why), tokens, lease, value);
    if (claim != Claim::online) {
        co_await forgetKey(fleet, std::move(key), std::move(value));
    }
    co_return claim;
}

Task<Settled> approveInFleet(TunnelNames& names, std::string id)
{
    Fleet& fleet = *names.fleet;
    std::shared_ptr<Tunnel> tunnel = co_await sessionTunnel(names, id);
    if (!tunnel) co_return Settled();
    const std::int64_t lease = fleet.lease.load();
    std::string value = nameValue(fleet);
    std::string key = nameKey(tunnel->name);
    Created created = Created::noLease;
    if (lease != 0) {
        created = co_await createIfAbsent(fleet.link, key, value, lease);
    }
    ApprovalEnd end = co_await finishApproval(names, std::move(id), tunnel, created, lease, value);
    if (end.forget) {
        co_await forgetKey(fleet, std::move(key), std::move(value));
    }
    co_return end.settled;
}

Task<bool> releaseInFleet(TunnelNames& names, std::shared_ptr<Tunnel> tunnel)
{
    Released released = co_await releaseStep(names, tunnel);
    std::string key = nameKey(tunnel->name);
    if (!released.value.empty()) {
        co_await forgetKey(*names.fleet, std::move(key), std::move(released.value));
    }
    co_return released.waited;
}

Task<std::shared_ptr<Tunnel>> findMarked(TunnelNames& names, std::string name, std::string mark)
{
    // The key's value is copied under the lock and parsed outside it: every
    // loop waits on that lock.
    if (!leaseHolds(*names.fleet)) co_return nullptr;  // see findOnline
    std::string value;
    std::shared_ptr<Tunnel> tunnel = co_await inOneStep(names, [&name, &value](Registry& registry) {
        std::shared_ptr<Tunnel> online = onlineTunnel(registry, name);
        if (online) value = online->storeValue;
        return online;
    });
    const auto owner = parseOwner(value);
    if (!owner || owner->tunnel != mark) tunnel.reset();
    co_return tunnel;
}

Task<void> forgetKey(Fleet& fleet, std::string key, std::string value)
{
    const bool answered = co_await deleteIfValue(fleet.link, key, value);
    if (!answered) rememberForgotten(fleet, std::move(key), std::move(value));
}

Task<std::size_t> endAllTunnels(TunnelNames& names)
{
    return inOneStep(names, [](Registry& registry) {
        std::vector<std::shared_ptr<Tunnel>> ended;
        for (const auto& [name, tunnel] : registry.tunnels) ended.push_back(tunnel);
        for (const auto& tunnel : ended) {
            removeTunnel(registry, tunnel);
            logLine("Tunnel " + tunnel->name + " ended: the node lost its lease in the name store");
            asio::post(tunnel->out.get_executor(), [tunnel] { closeStream(tunnel->control->stream); });
        }
        return ended.size();
    });
}

}  // namespace tunnel
