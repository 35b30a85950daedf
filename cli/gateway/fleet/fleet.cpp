/*
 * Keeps the lease's end and the list of keys still to be deleted, which several loops may touch,
 * and builds the keys and values a node writes to the store. The list is guarded by its mutex, the
 * lease's end is a single atomic count of clock ticks.
 */
#include "gateway/fleet/fleet.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/tunnels/random_id.hpp"

namespace tunnel {

void rememberForgotten(Fleet& fleet, std::string key, std::string value)
{
    std::lock_guard lock(fleet.forgottenMutex);
    fleet.forgotten.push_back(KeyValue{std::move(key), std::move(value)});
}

std::vector<KeyValue> takeForgotten(Fleet& fleet)
{
    std::lock_guard lock(fleet.forgottenMutex);
    // Taking and emptying happen under one lock, so a key remembered meanwhile lands in this batch
    // or the next, never in neither.
    return std::exchange(fleet.forgotten, {});
}

std::string nameKey(std::string_view name)
{
    // Appended piece by piece: g++ 12 misreads a chain of + here as a write
    // out of bounds.
    std::string key(fleetPrefix);
    key += "/names/";
    key += name;
    return key;
}

bool leaseHolds(const Fleet& fleet)
{
    return std::chrono::steady_clock::now().time_since_epoch().count() < fleet.leaseHoldsUntil.load();
}

void leaseHoldsUntil(Fleet& fleet, std::chrono::steady_clock::time_point until)
{
    fleet.leaseHoldsUntil.store(until.time_since_epoch().count());
}

std::string nodeKey(std::string_view node)
{
    std::string key(fleetPrefix);
    key += "/nodes/";
    key += node;
    return key;
}

std::string nameValue(const Fleet& fleet)
{
    // Each call draws a new mark, so a caller that wants to match its key later must keep the
    // value it wrote.
    nlohmann::json value{{"node", fleet.settings.node}, {"peer", fleet.settings.peer}, {"tunnel", randomId()}};
    return value.dump();
}

}  // namespace tunnel
