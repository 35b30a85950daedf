#include "gateway/tunnels/tunnel_names.hpp"

#include <type_traits>

#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

// Runs `work` on the strand and resumes the caller on its own loop.
template <class Work>
auto onStrand(TunnelNames& names, Work work) -> Task<std::invoke_result_t<Work&, Registry&>>
{
    using Result = std::invoke_result_t<Work&, Registry&>;
    auto step = [&names, work = std::move(work)]() mutable -> Task<Result> { co_return work(names.registry); };
    co_return co_await asio::co_spawn(names.strand, std::move(step), asio::use_awaitable);
}

template <class Work>
Task<void> onStrandVoid(TunnelNames& names, Work work)
{
    auto step = [&names, work = std::move(work)]() mutable -> Task<void> {
        work(names.registry);
        co_return;
    };
    co_await asio::co_spawn(names.strand, std::move(step), asio::use_awaitable);
}

}  // namespace

Task<bool> nameOnline(TunnelNames& names, std::string name)
{
    return onStrand(names, [name = std::move(name)](Registry& registry) { return nameTaken(registry, name); });
}

Task<Claim> claimName(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName)
{
    return onStrand(names, [tunnel = std::move(tunnel), randomName](Registry& registry) {
        Claim claim;
        if (randomName) tunnel->name = freshName(registry);
        if (nameTaken(registry, tunnel->name)) return claim;
        queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
        claim.displaced = goOnline(registry, tunnel);
        claim.claimed = true;
        return claim;
    });
}

Task<ApprovalStart> startApproval(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName,
                                  ApprovalRequest request, LimitCaps caps)
{
    return onStrand(names, [tunnel = std::move(tunnel), randomName, request = std::move(request),
                            caps](Registry& registry) mutable {
        if (auto refusal = waitingRefusal(registry.waitingCounts, caps, request.addressKey))
            return ApprovalStart{std::move(refusal)};
        if (randomName) tunnel->name = freshName(registry);
        const std::string session = openSession(registry, tunnel, std::move(request));
        queueLine(*tunnel, std::string(pendingAuthKeyword) + session + "\n");
        return ApprovalStart{};
    });
}

Task<bool> expireApproval(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, std::string line)
{
    return onStrand(names, [tunnel = std::move(tunnel), line = std::move(line)](Registry& registry) mutable {
        if (tunnel->sessionId.empty()) return false;  // decided or gone meanwhile
        refusePending(registry, tunnel, std::move(line), SessionEnd::expired);
        return true;
    });
}

Task<bool> releaseTunnel(TunnelNames& names, std::shared_ptr<Tunnel> tunnel)
{
    return onStrand(names, [tunnel = std::move(tunnel)](Registry& registry) {
        const bool waited = !tunnel->sessionId.empty();
        removeTunnel(registry, tunnel);
        return waited;
    });
}

Task<SessionView> viewSession(TunnelNames& names, std::string id)
{
    return onStrand(names, [id = std::move(id)](Registry& registry) {
        SessionView view;
        if (const EndedSession* ended = findEnded(registry, id)) view.ended = *ended;
        else if (const Session* session = findSession(registry, id)) view.session = *session;
        return view;
    });
}

Task<Settled> settleSession(TunnelNames& names, std::string id, Verdict verdict, int attempts)
{
    return onStrand(names, [id = std::move(id), verdict, attempts](Registry& registry) {
        Settled settled;
        Session* session = findSession(registry, id);
        if (!session) return settled;
        settled.found = true;
        const std::shared_ptr<Tunnel> tunnel = session->tunnel;
        settled.name = tunnel->name;
        if (verdict == Verdict::wrongToken) {
            settled.failedSignIns = ++session->failedSignIns;
            settled.refused = settled.failedSignIns >= attempts;
            if (settled.refused)
                refusePending(registry, tunnel, "ERROR authorization refused: too many failed sign-in attempts\n",
                              SessionEnd::locked);
            return settled;
        }
        takeSession(registry, id);
        if (verdict == Verdict::deny) {
            refusePending(registry, tunnel, "ERROR authorization denied\n", std::nullopt);
            return settled;
        }
        queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
        settled.displaced = goOnline(registry, tunnel);
        return settled;
    });
}

Task<std::shared_ptr<Tunnel>> findOnline(TunnelNames& names, std::string name)
{
    return onStrand(names, [name = std::move(name)](Registry& registry) { return onlineTunnel(registry, name); });
}

Task<Announcement> announce(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, std::shared_ptr<Waiting> waiting)
{
    return onStrand(names, [tunnel = std::move(tunnel), waiting = std::move(waiting)](Registry& registry) {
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
    return onStrand(names, [id = std::move(id)](Registry& registry) { return takeWaiting(registry, id); });
}

Task<void> dropWaiting(TunnelNames& names, std::string id)
{
    return onStrandVoid(names, [id = std::move(id)](Registry& registry) { dropWaiting(registry, id); });
}

}  // namespace tunnel
