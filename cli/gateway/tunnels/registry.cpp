/*
 * Keeps the maps of tunnels, approval sessions and waiting public connections in step with the ids
 * each tunnel holds of its own entries. A registration that needs approval gets a session, which
 * is taken or refused once; goOnline then puts a tunnel in the name map, and removeTunnel undoes
 * whichever of the two states it is in. The functions run under the names' lock and do not wait:
 * timers are woken by a post to their own loop, and lines for the client go through the tunnel's
 * queue.
 */
#include "gateway/tunnels/registry.hpp"

#include <vector>

#include <asio/post.hpp>

#include "gateway/routing/names.hpp"
#include "gateway/tunnels/random_id.hpp"
#include "shared/escape.hpp"
#include "shared/output.hpp"

namespace tunnel {

namespace {

// Ids are 128 random bits, so a clash is only theoretical; it is still
// never allowed to mix up two connections.
template <class Map>
std::string unusedId(const Map& map, const std::string& suffix = {})
{
    for (;;) {
        std::string id = randomId() + suffix;
        if (!map.count(id)) return id;
    }
}

// The first ending recorded for an id stands. The map and the deque change together, so the
// deque's length is the number kept: with 1024 held, the oldest leaves both before the new one
// enters.
void rememberEnded(Registry& registry, const std::string& id, EndedSession ended)
{
    if (registry.ended.count(id)) return;
    while (registry.endedOrder.size() >= endedSessionsKept) {
        registry.ended.erase(registry.endedOrder.front());
        registry.endedOrder.pop_front();
    }
    registry.ended.emplace(id, std::move(ended));
    registry.endedOrder.push_back(id);
}

// Every session ends here, so the waiting counts stay true.
Session eraseSession(Registry& registry, std::unordered_map<std::string, Session>::iterator found)
{
    // Uncounted first, since the address key is read from the request that the next line moves
    // away.
    uncountWaiting(registry.waitingCounts, found->second.request.addressKey);
    Session session = std::move(found->second);
    registry.sessions.erase(found);
    return session;
}

bool nameAwaited(const Registry& registry, const std::string& name)
{
    for (const auto& [id, session] : registry.sessions)
        if (session.tunnel->name == name) return true;
    return false;
}

// The approval wait ends on the tunnel's loop.
void wakeExpiry(const std::shared_ptr<Tunnel>& tunnel)
{
    // The captured pointer keeps the tunnel, and so its timer, alive until the post has run.
    asio::post(tunnel->expiry.get_executor(), [tunnel] { wakeNow(tunnel->expiry); });
}

// The public side learns on its own loop that no data connection comes.
void wakeGone(const std::shared_ptr<Waiting>& waiting)
{
    asio::post(waiting->timer.get_executor(), [waiting] {
        waiting->tunnelGone = true;
        wakeNow(waiting->timer);
    });
}

void forgetWaiting(Registry& registry, Waiting& waiting, const std::string& id)
{
    // The tunnel may have left the map already. Ids are unique among the waiting connections, so
    // erasing one from a tunnel that does not hold it changes nothing.
    auto tunnel = registry.tunnels.find(waiting.tunnelName);
    if (tunnel != registry.tunnels.end()) tunnel->second->waitingIds.erase(id);
    registry.waiting.erase(id);
}

}  // namespace

bool nameTaken(const Registry& registry, const std::string& name) { return registry.tunnels.count(name) > 0; }

std::string freshName(const Registry& registry)
{
    // Awaited names are skipped as well: a tunnel going online under one would get that
    // registration refused.
    for (;;) {
        std::string name = readableName();
        if (!nameTaken(registry, name) && !nameAwaited(registry, name)) return name;
    }
}

std::string displacedLine(const std::string& name)
{
    return "ERROR subdomain " + quoted(name) + " was taken by an approved tunnel while this registration waited "
           "for approval\n";
}

void goOnline(Registry& registry, const std::shared_ptr<Tunnel>& tunnel)
{
    tunnel->online = true;
    tunnel->since = std::time(nullptr);
    registry.tunnels[tunnel->name] = tunnel;
    // Collected first and refused afterwards, because refusePending erases from the sessions this
    // loop walks. The copied pointers also keep the tunnels alive once their sessions are gone.
    std::vector<std::shared_ptr<Tunnel>> displaced;
    for (const auto& [id, session] : registry.sessions)
        if (session.tunnel->name == tunnel->name && session.tunnel != tunnel) displaced.push_back(session.tunnel);
    for (const auto& waiting : displaced) {
        refusePending(registry, waiting, displacedLine(waiting->name), SessionEnd::displaced);
        logLine("Tunnel " + waiting->name + ": a registration waiting for approval is refused, the name is online");
    }
}

void wakeNow(asio::steady_timer& timer) { timer.expires_at(asio::steady_timer::time_point::min()); }

// `held` must not be a reference to the pointer inside the session or the name map, since both
// entries are erased here; callers pass a copy of their own. A second call for the same tunnel
// finds nothing left to free.
void removeTunnel(Registry& registry, const std::shared_ptr<Tunnel>& held)
{
    Tunnel& tunnel = *held;
    endBridges(*tunnel.bridges);
    if (!tunnel.sessionId.empty()) {
        auto session = registry.sessions.find(tunnel.sessionId);
        if (session != registry.sessions.end()) eraseSession(registry, session);
    }
    tunnel.sessionId.clear();
    wakeExpiry(held);
    auto found = registry.tunnels.find(tunnel.name);
    // A tunnel that waited for approval is not in the map, and another may be online under its
    // name. Comparing the pointers, not just the names, leaves that other tunnel and its waiting
    // connections alone.
    if (found == registry.tunnels.end() || found->second != held) return;
    for (const auto& id : tunnel.waitingIds) {
        auto waiting = registry.waiting.find(id);
        if (waiting == registry.waiting.end()) continue;
        wakeGone(waiting->second);
        registry.waiting.erase(waiting);
    }
    tunnel.waitingIds.clear();
    tunnel.online = false;
    registry.tunnels.erase(found);
}

std::shared_ptr<Tunnel> onlineTunnel(const Registry& registry, const std::string& name)
{
    auto found = registry.tunnels.find(name);
    if (found == registry.tunnels.end() || !found->second->online) return nullptr;
    return found->second;
}

std::string openSession(Registry& registry, const std::shared_ptr<Tunnel>& tunnel, ApprovalRequest request)
{
    std::string id;
    // Ended ids are avoided too: viewSession looks among them first, so a session reusing one
    // would show the old ending.
    do id = unusedId(registry.sessions, registry.idSuffix);
    while (registry.ended.count(id));
    countWaiting(registry.waitingCounts, request.addressKey);
    registry.sessions[id] = Session{randomId(), tunnel, std::move(request), 0};
    tunnel->sessionId = id;
    return id;
}

const Session* findSession(const Registry& registry, const std::string& id)
{
    auto found = registry.sessions.find(id);
    return found == registry.sessions.end() ? nullptr : &found->second;
}

Session* findSession(Registry& registry, const std::string& id)
{
    auto found = registry.sessions.find(id);
    return found == registry.sessions.end() ? nullptr : &found->second;
}

const EndedSession* findEnded(const Registry& registry, const std::string& id)
{
    auto found = registry.ended.find(id);
    return found == registry.ended.end() ? nullptr : &found->second;
}

void refusePending(Registry& registry, const std::shared_ptr<Tunnel>& tunnel, std::string line,
                   std::optional<SessionEnd> how)
{
    // Copied, because takeSession clears the tunnel's own id. When the session was taken before,
    // as in a denial, the id is empty and only the line and the removal remain.
    const std::string id = tunnel->sessionId;
    if (!id.empty()) {
        if (how) rememberEnded(registry, id, EndedSession{tunnel->name, *how});
        takeSession(registry, id);
    }
    queueLine(*tunnel, std::move(line), true);
    removeTunnel(registry, tunnel);
}

std::optional<Session> takeSession(Registry& registry, const std::string& id)
{
    auto found = registry.sessions.find(id);
    if (found == registry.sessions.end()) return std::nullopt;
    Session session = eraseSession(registry, found);
    // The empty id is how later calls, such as expireApproval, see that the session was settled.
    session.tunnel->sessionId.clear();
    wakeExpiry(session.tunnel);
    return session;
}

std::string addWaiting(Registry& registry, Tunnel& tunnel, const std::shared_ptr<Waiting>& waiting)
{
    std::string id = unusedId(registry.waiting, registry.idSuffix);
    waiting->tunnelName = tunnel.name;
    registry.waiting[id] = waiting;
    tunnel.waitingIds.insert(id);
    return id;
}

std::shared_ptr<Waiting> takeWaiting(Registry& registry, const std::string& id)
{
    auto found = registry.waiting.find(id);
    if (found == registry.waiting.end()) return nullptr;
    // This pointer keeps the connection alive while forgetWaiting erases the map's one and still
    // reads the tunnel's name from it.
    std::shared_ptr<Waiting> waiting = found->second;
    forgetWaiting(registry, *waiting, id);
    return waiting;
}

void dropWaiting(Registry& registry, const std::string& id)
{
    auto found = registry.waiting.find(id);
    if (found == registry.waiting.end()) return;
    std::shared_ptr<Waiting> waiting = found->second;
    forgetWaiting(registry, *waiting, id);
}

bool queueLine(Tunnel& tunnel, std::string text, bool closeAfter)
{
    // try_send returns at once instead of waiting for room, which is what lets lines be queued
    // under the names' lock.
    return tunnel.out.try_send(std::error_code{}, OutLine{std::move(text), closeAfter});
}

}  // namespace tunnel
