/*
 * Runs the registry's operations as awaitable calls, each a single step under the names' lock, so
 * no other call comes between a check and the change that rests on it. On a node of a fleet,
 * claims, approvals and releases go to the fleet's versions instead, which deal with the store as
 * well. A registration enters by claimName, or by startApproval followed by settleSession or
 * expireApproval, and releaseTunnel clears what is left of it. For a visitor the order is
 * findOnline, announce, then takeWaiting or dropWaiting with the announced id.
 */
#include "gateway/tunnels/tunnel_names.hpp"

#include <mutex>
#include <type_traits>
#include <vector>

#include "gateway/approval/tokens.hpp"
#include "gateway/tunnels/fleet_names.hpp"
#include "gateway/tunnels/one_step.hpp"
#include "shared/output.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

Task<bool> nameOnline(TunnelNames& names, std::string name)
{
    return inOneStep(names, [name = std::move(name)](Registry& registry) { return nameTaken(registry, name); });
}

Task<Claim> claimName(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName, std::string why,
                      const TokenSet& tokens)
{
    if (names.fleet) return claimInFleet(names, std::move(tunnel), randomName, std::move(why), tokens);
    // `tokens` is captured by reference, so the caller must keep it alive until the call has
    // finished; the other arguments move into the step.
    return inOneStep(names, [tunnel = std::move(tunnel), randomName, why = std::move(why),
                            &tokens](Registry& registry) {
        if (registry.draining) return Claim::draining;
        if (tokenRevoked(*tunnel, tokens)) return Claim::tokenRemoved;
        // Chosen in the same step that takes it, so no other claim can get the name in between.
        if (randomName) tunnel->name = freshName(registry);
        if (nameTaken(registry, tunnel->name)) return Claim::nameTaken;
        // Queued before the lock is released. announce needs the same lock, so the client gets
        // this line ahead of any request to open a data connection.
        queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
        logLine("Tunnel " + tunnel->name + " online (" + why + ")");
        goOnline(registry, tunnel);
        return Claim::online;
    });
}

Task<ApprovalStart> startApproval(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName,
                                  ApprovalRequest request, LimitCaps caps)
{
    return inOneStep(names, [tunnel = std::move(tunnel), randomName, request = std::move(request),
                            caps](Registry& registry) mutable {
        if (registry.draining) return ApprovalStart{std::string(drainingText)};
        // The limit is checked in the step that opens and counts the session, so two registrations
        // cannot both get the last free place.
        if (auto refusal = waitingRefusal(registry.waitingCounts, caps, request.addressKey))
            return ApprovalStart{std::move(refusal)};
        if (randomName) tunnel->name = freshName(registry);
        const std::string session = openSession(registry, tunnel, std::move(request));
        queueLine(*tunnel, std::string(pendingAuthKeyword) + session + "\n");
        return ApprovalStart{};
    });
}

Task<void> expireApproval(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, std::string line, std::string log)
{
    return inOneStep(names, [tunnel = std::move(tunnel), line = std::move(line),
                                log = std::move(log)](Registry& registry) mutable {
        // An approved tunnel has an empty session id too: without this check, an expiry arriving
        // late would take it offline.
        if (tunnel->sessionId.empty()) return;  // decided or gone meanwhile
        refusePending(registry, tunnel, std::move(line), SessionEnd::expired);
        logLine(log);
    });
}

Task<bool> releaseTunnel(TunnelNames& names, std::shared_ptr<Tunnel> tunnel)
{
    if (names.fleet) return releaseInFleet(names, std::move(tunnel));
    return inOneStep(names, [tunnel = std::move(tunnel)](Registry& registry) {
        // Read before removeTunnel clears the id. True means the tunnel was still waiting for
        // approval when it was released.
        const bool waited = !tunnel->sessionId.empty();
        removeTunnel(registry, tunnel);
        return waited;
    });
}

Task<SessionView> viewSession(TunnelNames& names, std::string id)
{
    return inOneStep(names, [id = std::move(id)](Registry& registry) {
        // The view holds copies, since the session may be erased as soon as the lock is released.
        // For an unknown id neither part is set.
        SessionView view;
        if (const EndedSession* ended = findEnded(registry, id)) view.ended = *ended;
        else if (const Session* session = findSession(registry, id)) view.session = *session;
        return view;
    });
}

Task<Settled> settleSession(TunnelNames& names, std::string id, Verdict verdict, int attempts)
{
    // Only an approval puts a name online and so needs its key created; the other verdicts change
    // this node's registry alone.
    if (names.fleet && verdict == Verdict::approve) return approveInFleet(names, std::move(id));
    return inOneStep(names, [id = std::move(id), verdict, attempts](Registry& registry) {
        Settled settled;
        Session* session = findSession(registry, id);
        if (!session) return settled;
        settled.found = true;
        // A copy of the pointer: the session is erased further down, and the tunnel is still used
        // after that.
        const std::shared_ptr<Tunnel> tunnel = session->tunnel;
        settled.name = tunnel->name;
        if (verdict == Verdict::wrongToken) {
            // With 3 attempts, tries 1 and 2 leave the session open for another go; the third
            // makes 3 >= 3, and the session ends as locked.
            settled.failedSignIns = ++session->failedSignIns;
            settled.refused = settled.failedSignIns >= attempts;
            logLine("Tunnel " + tunnel->name + ": wrong authtoken on the approval page (try " +
                    std::to_string(settled.failedSignIns) + " of " + std::to_string(attempts) + ")");
            if (!settled.refused) return settled;
            refusePending(registry, tunnel, "ERROR authorization refused: too many failed sign-in attempts\n",
                          SessionEnd::locked);
            logLine("Tunnel " + tunnel->name + " refused: " + std::to_string(attempts) + " wrong authtokens");
            return settled;
        }
        // Taken before either verdict is carried out, so a second answer for the same id finds no
        // session. It also stops the approval wait.
        takeSession(registry, id);
        if (verdict == Verdict::deny) {
            logLine("Tunnel " + tunnel->name + " denied");
            refusePending(registry, tunnel, "ERROR authorization denied\n", std::nullopt);
            return settled;
        }
        // No check for draining is needed here: endEveryTunnel removes all sessions in the step
        // that sets the flag, and startApproval opens none afterwards.
        queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
        logLine("Tunnel " + tunnel->name + " approved, online");
        goOnline(registry, tunnel);
        return settled;
    });
}

Task<std::shared_ptr<Tunnel>> findOnline(TunnelNames& names, std::string name)
{
    // A node of a fleet serves its tunnels only under a lease that holds;
    // past it, the name is looked up in the store as any other node would.
    // Checked here and the step returned as it is: a coroutine around the
    // step cost every request measurably (bench: https keep-alive +16-25%).
    const bool leased = !names.fleet || leaseHolds(*names.fleet);
    return inOneStep(names, [name = std::move(name), leased](Registry& registry) {
        return leased ? onlineTunnel(registry, name) : nullptr;
    });
}

Task<Announcement> announce(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, std::shared_ptr<Waiting> waiting)
{
    return inOneStep(names, [tunnel = std::move(tunnel), waiting = std::move(waiting)](Registry& registry) {
        Announcement out;
        // The tunnel was found in an earlier step and may have ended since; the default answer
        // then goes back and nothing is registered.
        if (!tunnel->online) return out;
        std::string id = addWaiting(registry, *tunnel, waiting);
        out.status = Announced::full;
        // The id is withdrawn when its line cannot be queued: the client never hears of it, so no
        // data connection would come for it.
        if (!queueLine(*tunnel, std::string(openKeyword) + id + "\n")) {
            dropWaiting(registry, id);
            return out;
        }
        out.status = Announced::queued;
        out.id = std::move(id);
        return out;
    });
}

Task<std::shared_ptr<Waiting>> takeWaiting(TunnelNames& names, std::string id)
{
    // The inner call takes a Registry, which selects the registry's own function of the same name
    // and not this one.
    return inOneStep(names, [id = std::move(id)](Registry& registry) { return takeWaiting(registry, id); });
}

Task<void> dropWaiting(TunnelNames& names, std::string id)
{
    return inOneStep(names, [id = std::move(id)](Registry& registry) { dropWaiting(registry, id); });
}

namespace {

// The keys of the tunnels it ended, for a node of a fleet to delete.
Task<std::vector<KeyValue>> endRevokedStep(TunnelNames& names, const TokenSet& tokens)
{
    // Walks the name map only, so registrations still waiting for approval are not touched.
    // Tunnels are collected first because removeTunnel erases from that map.
    return inOneStep(names, [&tokens](Registry& registry) {
        std::vector<std::shared_ptr<Tunnel>> ended;
        std::vector<KeyValue> keys;
        for (const auto& [name, tunnel] : registry.tunnels)
            if (tokenRevoked(*tunnel, tokens)) ended.push_back(tunnel);
        for (const auto& tunnel : ended) {
            // An empty value means there is no key to delete. Name and value are copied here for
            // use after the lock is released.
            if (!tunnel->storeValue.empty()) keys.push_back(KeyValue{nameKey(tunnel->name), tunnel->storeValue});
            removeTunnel(registry, tunnel);
            logLine("Tunnel " + tunnel->name + " ended: its token is no longer in the tokens file");
            // The control connection is its loop's to close.
            asio::post(tunnel->out.get_executor(), [tunnel] { closeStream(tunnel->control->stream); });
        }
        return keys;
    });
}

}  // namespace

Task<void> endRevokedTunnels(TunnelNames& names, const TokenSet& tokens)
{
    // The step has finished and released the lock by the time the store is asked, so a slow store
    // does not hold up other calls on the names.
    std::vector<KeyValue> keys = co_await endRevokedStep(names, tokens);
    if (!names.fleet) co_return;
    for (KeyValue& key : keys) {
        co_await forgetKey(*names.fleet, std::move(key.key), std::move(key.value));
    }
}

Task<std::size_t> endEveryTunnel(TunnelNames& names)
{
    return inOneStep(names, [](Registry& registry) {
        // Set in the same step that collects the tunnels: a claim running earlier is collected
        // below, and one running later is refused.
        registry.draining = true;
        std::vector<std::shared_ptr<Tunnel>> ended;
        for (const auto& [name, tunnel] : registry.tunnels) ended.push_back(tunnel);
        for (const auto& [id, session] : registry.sessions) ended.push_back(session.tunnel);
        for (const auto& tunnel : ended) {
            // Kept for the log line, since removeTunnel resets the flag.
            const bool online = tunnel->online;
            removeTunnel(registry, tunnel);
            logLine("Tunnel " + tunnel->name + (online ? " ended" : ": its registration waiting for approval ended") +
                    ": the gateway is draining");
            asio::post(tunnel->out.get_executor(), [tunnel] { closeStream(tunnel->control->stream); });
        }
        // Counts both kinds: 3 tunnels online and 2 registrations waiting give 5.
        return ended.size();
    });
}

Task<TunnelsSnapshot> listOnline(TunnelNames& names)
{
    return inOneStep(names, [](Registry& registry) { return onlineTunnelsSnapshot(registry); });
}

}  // namespace tunnel
