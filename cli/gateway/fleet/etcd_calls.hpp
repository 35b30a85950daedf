// The etcd v3 calls a fleet needs, over its JSON gateway (keys and values
// travel as base64, 64-bit numbers as strings). Each answers on the
// caller's loop within the link's deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/fleet/etcd_link.hpp"

namespace tunnel {

struct Lease {
    std::int64_t id = 0;
    std::int64_t ttlSeconds = 0;
};

// A new lease of `ttlSeconds`; nothing when etcd did not grant one.
Task<std::optional<Lease>> grantLease(EtcdLink& link, std::int64_t ttlSeconds);

// Renews the lease: what it has left (its TTL) on success, 0 when etcd no
// longer knows it; nothing when etcd did not answer.
Task<std::optional<std::int64_t>> keepLeaseAlive(EtcdLink& link, std::int64_t lease);

// Ends the lease and every key attached to it. True when etcd answered.
Task<bool> revokeLease(EtcdLink& link, std::int64_t lease, std::chrono::milliseconds limit = etcdCallTime);

enum class Created { created, taken, noLease, unreachable };

// Creates `key` with `value` attached to `lease` in one transaction, only
// if the key does not exist. A key that exists with this very value counts
// as created: the link repeats a call whose answer it lost, and the first
// one may have gone through.
Task<Created> createIfAbsent(EtcdLink& link, std::string key, std::string value, std::int64_t lease);

// Puts `key` with `value`, attached to `lease`, whatever it held. True
// when etcd took it.
Task<bool> putKey(EtcdLink& link, std::string key, std::string value, std::int64_t lease);

// Deletes `key` only while its value is `value`. True when etcd answered
// (whether or not the key was deleted).
Task<bool> deleteIfValue(EtcdLink& link, std::string key, std::string value);

struct KeyValue {
    std::string key;
    std::string value;
};

// The keys from `key` up to `rangeEnd` (exclusive; empty: `key` alone);
// nothing when etcd did not answer.
Task<std::optional<std::vector<KeyValue>>> rangeKeys(EtcdLink& link, std::string key, std::string rangeEnd = {});

// The end of the range of every key that starts with `prefix`.
std::string prefixEnd(std::string prefix);

}  // namespace tunnel
