// State kept per address for a while, in a table that holds at most a
// fixed number of addresses: a stranger with a whole network of addresses
// must not grow it without end. Entries are kept in order of use, most
// recent first, so stale ones gather at the old end and the one to evict
// when the table is full is found at once.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tunnel {

template <class Value>
struct AddressEntry {
    std::string key;
    Value value{};
};

template <class Value>
struct AddressTable {
    using Order = std::list<AddressEntry<Value>>;
    Order order;  // most recently used first
    // Views of the keys in `order`: its nodes never move, so the views hold.
    std::unordered_map<std::string_view, typename Order::iterator> index;
};

// For tables whose dropped entries need no last word.
struct DropQuietly {
    template <class Entry>
    void operator()(const Entry&) const
    {
    }
};

template <class Value>
Value* findEntry(AddressTable<Value>& table, std::string_view key)
{
    auto found = table.index.find(key);
    return found == table.index.end() ? nullptr : &found->second->value;
}

template <class Value>
const Value* findEntry(const AddressTable<Value>& table, std::string_view key)
{
    auto found = table.index.find(key);
    return found == table.index.end() ? nullptr : &found->second->value;
}

template <class Value>
void eraseEntry(AddressTable<Value>& table, std::string_view key)
{
    auto found = table.index.find(key);
    if (found == table.index.end()) return;
    auto entry = found->second;
    table.index.erase(found);
    table.order.erase(entry);
}

template <class Value>
const AddressEntry<Value>* oldestEntry(const AddressTable<Value>& table)
{
    return table.order.empty() ? nullptr : &table.order.back();
}

// Drops the oldest entry, after `dropped` has seen it.
template <class Value, class Dropped>
void dropOldest(AddressTable<Value>& table, Dropped&& dropped)
{
    dropped(std::as_const(table.order.back()));
    table.index.erase(std::string_view(table.order.back().key));
    table.order.pop_back();
}

// Drops entries from the old end while `stale` holds for them, and stops
// at the first for which it does not: cheap, and it finds every stale
// entry where staleness comes with age alone, most of them where it mostly
// does.
template <class Value, class Stale, class Dropped = DropQuietly>
void dropStale(AddressTable<Value>& table, Stale&& stale, Dropped&& dropped = {})
{
    while (!table.order.empty() && stale(std::as_const(table.order.back().value))) dropOldest(table, dropped);
}

// A new entry for `key`, which has none, as the most recent. Stale entries
// go first; if the table still holds `cap` addresses, so does the oldest.
template <class Value, class Stale, class Dropped = DropQuietly>
Value& addEntry(AddressTable<Value>& table, const std::string& key, std::size_t cap, Stale&& stale,
                Dropped&& dropped = {})
{
    dropStale(table, stale, dropped);
    while (!table.order.empty() && table.order.size() >= cap) dropOldest(table, dropped);
    table.order.push_front(AddressEntry<Value>{key, Value{}});
    table.index.emplace(std::string_view(table.order.front().key), table.order.begin());
    return table.order.front().value;
}

// The entry for `key`, made the most recent; a new one (as addEntry makes
// it) when it has none.
template <class Value, class Stale>
Value& useEntry(AddressTable<Value>& table, const std::string& key, std::size_t cap, Stale&& stale)
{
    auto found = table.index.find(key);
    if (found == table.index.end()) return addEntry(table, key, cap, stale);
    table.order.splice(table.order.begin(), table.order, found->second);
    return found->second->value;
}

}  // namespace tunnel
