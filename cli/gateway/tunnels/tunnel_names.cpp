#include "gateway/tunnels/tunnel_names.hpp"

#include <mutex>
#include <type_traits>

#include "shared/output.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

// Runs `work` while holding the names' lock, on the caller's own loop.
// A hop to one loop for every call cost more than the lock: each request
// for a tunnel makes three calls (find, announce, take), and with a hop
// each one woke another thread and waited for it. `work` never waits:
// what it hands to other loops (a line to queue, a timer to wake) is
// posted there.
template <class Work>
auto inOneStep(TunnelNames& names, Work work) -> Task<std::invoke_result_t<Work&, Registry&>>
{
    std::lock_guard lock(names.mutex);
    co_return work(names.registry);
}

}  // namespace

Task<bool> nameOnline(TunnelNames& names, std::string name)
{
    return inOneStep(names, [name = std::move(name)](Registry& registry) { return nameTaken(registry, name); });
}

Task<bool> claimName(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName, std::string why)
{
    return inOneStep(names, [tunnel = std::move(tunnel), randomName, why = std::move(why)](Registry& registry) {
        if (randomName) tunnel->name = freshName(registry);
        if (nameTaken(registry, tunnel->name)) return false;
        queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
        logLine("Tunnel " + tunnel->name + " online (" + why + ")");
        goOnline(registry, tunnel);
        return true;
    });
}

Task<ApprovalStart> startApproval(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName,
                                  ApprovalRequest request, LimitCaps caps)
{
    return inOneStep(names, [tunnel = std::move(tunnel), randomName, request = std::move(request),
                            caps](Registry& registry) mutable {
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
        if (tunnel->sessionId.empty()) return;  // decided or gone meanwhile
        refusePending(registry, tunnel, std::move(line), SessionEnd::expired);
        logLine(log);
    });
}

Task<bool> releaseTunnel(TunnelNames& names, std::shared_ptr<Tunnel> tunnel)
{
    return inOneStep(names, [tunnel = std::move(tunnel)](Registry& registry) {
        const bool waited = !tunnel->sessionId.empty();
        removeTunnel(registry, tunnel);
        return waited;
    });
}

Task<SessionView> viewSession(TunnelNames& names, std::string id)
{
    return inOneStep(names, [id = std::move(id)](Registry& registry) {
        SessionView view;
        if (const EndedSession* ended = findEnded(registry, id)) view.ended = *ended;
        else if (const Session* session = findSession(registry, id)) view.session = *session;
        return view;
    });
}

Task<Settled> settleSession(TunnelNames& names, std::string id, Verdict verdict, int attempts)
{
    return inOneStep(names, [id = std::move(id), verdict, attempts](Registry& registry) {
        Settled settled;
        Session* session = findSession(registry, id);
        if (!session) return settled;
        settled.found = true;
        const std::shared_ptr<Tunnel> tunnel = session->tunnel;
        settled.name = tunnel->name;
        if (verdict == Verdict::wrongToken) {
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
        takeSession(registry, id);
        if (verdict == Verdict::deny) {
            logLine("Tunnel " + tunnel->name + " denied");
            refusePending(registry, tunnel, "ERROR authorization denied\n", std::nullopt);
            return settled;
        }
        queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
        logLine("Tunnel " + tunnel->name + " approved, online");
        goOnline(registry, tunnel);
        return settled;
    });
}

Task<std::shared_ptr<Tunnel>> findOnline(TunnelNames& names, std::string name)
{
    return inOneStep(names, [name = std::move(name)](Registry& registry) { return onlineTunnel(registry, name); });
}

Task<Announcement> announce(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, std::shared_ptr<Waiting> waiting)
{
    return inOneStep(names, [tunnel = std::move(tunnel), waiting = std::move(waiting)](Registry& registry) {
        Announcement out;
        if (!tunnel->online) return out;
        std::string id = addWaiting(registry, *tunnel, waiting);
        out.status = Announced::full;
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
    return inOneStep(names, [id = std::move(id)](Registry& registry) { return takeWaiting(registry, id); });
}

Task<void> dropWaiting(TunnelNames& names, std::string id)
{
    return inOneStep(names, [id = std::move(id)](Registry& registry) { dropWaiting(registry, id); });
}

}  // namespace tunnel
