/*
 * Finds which node holds a tunnel and where that node's peer port is, asking the maps kept in
 * Fleet first and the store only on a miss. Both maps share ownersMutex, which is released before
 * each co_await. Only usable answers are kept, so a name found nowhere goes to the store again on
 * the next call. The two forget functions drop entries, which sends the next lookup back to the
 * store.
 */
#include "gateway/fleet/peer_owners.hpp"

#include <nlohmann/json.hpp>

namespace tunnel {

namespace {

// Kept entries past this many are all dropped: a sweep of names must not
// grow the node's memory, and the store answers again for those in use.
constexpr std::size_t keptOwnersLimit = 65536;

// Returns a copy, because another thread may erase the entry as soon as the lock is released.
std::optional<Owner> keptOwner(Fleet& fleet, const std::string& name)
{
    std::lock_guard lock(fleet.ownersMutex);
    const auto kept = fleet.owners.find(name);
    if (kept == fleet.owners.end()) return std::nullopt;
    return kept->second;
}

void keepOwner(Fleet& fleet, const std::string& name, const Owner& owner)
{
    std::lock_guard lock(fleet.ownersMutex);
    // Checked before the insert, so the map never exceeds 65536 entries; renewing a name in a full
    // map clears it too.
    if (fleet.owners.size() >= keptOwnersLimit) fleet.owners.clear();
    fleet.owners.insert_or_assign(name, owner);
}

std::optional<std::string> stringField(const nlohmann::json& object, const char* field)
{
    const auto found = object.find(field);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    auto text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<Owner> parseOwner(std::string_view value)
{
    // With exceptions turned off by the last argument, bad JSON comes back as a discarded value,
    // tested next.
    const auto object = nlohmann::json::parse(value, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    auto node = stringField(object, "node");
    auto tunnel = stringField(object, "tunnel");
    if (!node || !tunnel) return std::nullopt;
    // A node without a peer port is written with an empty one.
    const auto peer = object.find("peer");
    // A missing peer makes the value malformed, while an empty one parses and is turned away in
    // findOwner.
    if (peer == object.end() || !peer->is_string()) return std::nullopt;
    return Owner{std::move(*node), peer->get<std::string>(), std::move(*tunnel)};
}

Task<OwnerLookup> findOwner(Fleet& fleet, std::string name)
{
    if (auto kept = keptOwner(fleet, name)) co_return OwnerLookup{OwnerFound::elsewhere, std::move(*kept)};
    auto keys = co_await rangeKeys(fleet.link, nameKey(name));
    if (!keys) co_return OwnerLookup{OwnerFound::storeUnreachable, {}};
    if (keys->empty()) co_return OwnerLookup{};
    auto owner = parseOwner(keys->front().value);
    // All three cases come back as nowhere and are not kept, so a later call sees a change in the
    // store.
    if (!owner || owner->node == fleet.settings.node || owner->peer.empty()) co_return OwnerLookup{};
    keepOwner(fleet, name, *owner);
    co_return OwnerLookup{OwnerFound::elsewhere, std::move(*owner)};
}

Task<std::optional<std::string>> findNodePeer(Fleet& fleet, std::string node)
{
    {
        // The inner block ends the lock before the co_await: the coroutine may resume on another
        // thread, and a mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(fleet.ownersMutex);
        if (const auto kept = fleet.nodePeers.find(node); kept != fleet.nodePeers.end()) co_return kept->second;
    }
    auto keys = co_await rangeKeys(fleet.link, nodeKey(node));
    if (!keys || keys->empty() || keys->front().value.empty()) co_return std::nullopt;
    std::string peer = std::move(keys->front().value);
    std::lock_guard lock(fleet.ownersMutex);
    if (fleet.nodePeers.size() >= keptOwnersLimit) fleet.nodePeers.clear();
    fleet.nodePeers.insert_or_assign(node, peer);
    co_return peer;
}

void forgetNodePeer(Fleet& fleet, const std::string& node)
{
    std::lock_guard lock(fleet.ownersMutex);
    fleet.nodePeers.erase(node);
}

void forgetOwner(Fleet& fleet, const std::string& name, const Owner& owner)
{
    std::lock_guard lock(fleet.ownersMutex);
    const auto kept = fleet.owners.find(name);
    // Comparing tunnels protects a newer entry: if a caller failed with tunnel A while another
    // lookup stored tunnel B, B stays.
    if (kept != fleet.owners.end() && kept->second.tunnel == owner.tunnel) fleet.owners.erase(kept);
}

}  // namespace tunnel
