/*
 * Decides whether an address may try a token, ask for an unknown name, open another connection or
 * hold another unfinished head. Callers name the address by the key from addressKey or peerKey.
 * The tables in AddressLimits share one mutex: the public functions lock it, and helpers such as
 * lockedLeft and countOne expect it held. WaitingCounts stands apart and is not locked here.
 * AddressShare and UnfinishedSlot give their counts back when destroyed, so the AddressLimits must
 * outlive them.
 */
#include "gateway/limits/address_limits.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "gateway/config.hpp"

namespace tunnel {

namespace {

// A count that has run out, the same as none. A lockout ends at most one
// lockout after the last failure, so this comes with age alone and the
// table finds such counts at its old end.
bool stale(const FailedTokens& failed, LimitClock::time_point now, std::chrono::milliseconds lockout)
{
    // With a lockout of 60 s, a failure at 0 s that starts one sets the lock's end to 60 s, and
    // both conditions turn true at 60 s.
    return failed.lockedUntil <= now && now - failed.last >= lockout;
}

// Takes away one slot and the bytes it held. The entry goes with its last slot, so the table holds
// only addresses that have a slot now.
void drop(std::unordered_map<std::string, Tally>& tallies, const std::string& key, std::size_t bytes)
{
    auto found = tallies.find(key);
    if (found == tallies.end()) return;
    found->second.count -= 1;
    found->second.bytes -= bytes;
    if (found->second.count == 0) tallies.erase(found);
}

}  // namespace

std::string addressKey(const asio::ip::address& address)
{
    if (address.is_v4()) return address.to_string();
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

LimitCaps limitCaps(const Config& config)
{
    LimitCaps caps;
    caps.waiting = config.maxWaiting;
    caps.lockout = config.lockout;
    caps.unfinished = {config.maxUnfinished, config.maxUnfinished * unfinishedBytesEach};
#if defined(TUNNEL_GATEWAY_TEST_TIMEOUTS)
    if (const char* summary = std::getenv(testRefusalSummaryVariable))
        if (auto interval = parseDuration(summary)) caps.refusalSummary = *interval;
#endif
    return caps;
}

std::string peerKey(const Socket& socket)
{
    std::error_code ec;
    const Endpoint peer = socket.remote_endpoint(ec);
    // Sockets whose peer can no longer be read all get the same empty key and so share one count.
    return ec ? std::string() : addressKey(peer.address());
}

// Only looks and counts nothing: after an empty result the caller still has to call countWaiting.
// The address's own cap is checked first, so its message wins when both caps are reached.
std::optional<std::string> waitingRefusal(const WaitingCounts& counts, const LimitCaps& caps, const std::string& key)
{
    auto found = counts.perAddress.find(key);
    if (found != counts.perAddress.end() && found->second >= caps.waitingPerAddress)
        return "too many registrations from this address wait for approval (at most " +
               std::to_string(caps.waitingPerAddress) + "); try again when one is decided";
    if (counts.all >= caps.waiting)
        return "too many registrations wait for approval on this gateway (at most " + std::to_string(caps.waiting) +
               "); try again later";
    return std::nullopt;
}

void countWaiting(WaitingCounts& counts, const std::string& key)
{
    ++counts.perAddress[key];
    ++counts.all;
}

void uncountWaiting(WaitingCounts& counts, const std::string& key)
{
    auto found = counts.perAddress.find(key);
    // An unknown key must leave the total alone too, or it would no longer equal the sum of the
    // addresses' counts.
    if (found == counts.perAddress.end()) return;
    if (--found->second == 0) counts.perAddress.erase(found);
    --counts.all;
}

namespace {

std::optional<std::chrono::milliseconds> lockedLeft(const AddressLimits& limits, const std::string& key,
                                                    LimitClock::time_point now)
{
    const FailedTokens* failed = findEntry(limits.failures, key);
    if (!failed || failed->lockedUntil <= now) return std::nullopt;
    // Rounded up, so a lock with less than a millisecond left does not read as zero.
    return std::chrono::ceil<std::chrono::milliseconds>(failed->lockedUntil - now);
}

// Returns true only for the failure that starts a lockout. With a limit of 3, the first two
// failures return false, and the third sets the lock and puts the count back to 0. Age is measured
// from the latest failure, not the first, so steady slips keep adding up.
bool countOne(AddressLimits& limits, const std::string& key, LimitClock::time_point now)
{
    const auto lockout = limits.caps.lockout;
    FailedTokens& failed = useEntry(limits.failures, key, limits.caps.addressesKept,
                                    [&](const FailedTokens& other) { return stale(other, now, lockout); });
    // Slips long apart never add up to a lockout.
    if (stale(failed, now, lockout)) failed.count = 0;
    failed.last = now;
    if (++failed.count < limits.caps.tokenFailures) return false;
    failed.count = 0;
    failed.lockedUntil = now + limits.caps.lockout;
    return true;
}

}  // namespace

std::optional<std::chrono::milliseconds> lockedOutFor(const AddressLimits& limits, const std::string& key,
                                                      LimitClock::time_point now)
{
    std::lock_guard lock(limits.mutex);
    return lockedLeft(limits, key, now);
}

TokenVerdict tryToken(AddressLimits& limits, const std::string& key, bool right, LimitClock::time_point now)
{
    std::lock_guard lock(limits.mutex);
    TokenVerdict verdict;
    verdict.lockedOut = lockedLeft(limits, key, now);
    // During a lockout the token's rightness is not looked at and nothing is counted, so further
    // tries do not prolong it. Check and count share one lock, so parallel tries cannot slip in
    // between.
    if (verdict.lockedOut) return verdict;
    verdict.accepted = right;
    if (right) eraseEntry(limits.failures, key);
    else verdict.lockoutStarted = countOne(limits, key, now);
    return verdict;
}

int failuresLeft(const AddressLimits& limits, const std::string& key, LimitClock::time_point now)
{
    std::lock_guard lock(limits.mutex);
    const FailedTokens* failed = findEntry(limits.failures, key);
    if (!failed || stale(*failed, now, limits.caps.lockout)) return limits.caps.tokenFailures;
    // Needed because countOne clears the count when it locks; the subtraction below would then
    // promise a full set of tries.
    if (failed->lockedUntil > now) return 0;
    return limits.caps.tokenFailures - failed->count;
}

std::string lockoutLogLine(const AddressLimits& limits, const std::string& key)
{
    return "Address " + key + " locked out for " + durationText(limits.caps.lockout) + " after " +
           std::to_string(limits.caps.tokenFailures) + " wrong authtokens";
}

std::string lockoutText(std::chrono::milliseconds left)
{
    // Whole seconds, rounded up, so the wait named is never too short.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
    return "too many wrong authtokens from this address; try again in " + durationText(seconds);
}

namespace {

// When the bucket would be full again after one more request; beyond a
// burst's worth of intervals from now, that request is refused.
LimitClock::time_point fullAfterOneMore(const AddressLimits& limits, const NameBucket& bucket,
                                        LimitClock::time_point now)
{
    // One time point stands for the whole bucket. With an interval of 10 s and a burst of 3,
    // requests at 0 s move it to 10, 20 and 30 s; a fourth would reach 40 s and is refused. At 10
    // s one more fits, since 40 is just 30 s ahead.
    return std::max(bucket.full, now) + limits.caps.unknownNameInterval;
}

bool overBurst(const AddressLimits& limits, LimitClock::time_point after, LimitClock::time_point now)
{
    return after - now > limits.caps.unknownNameInterval * limits.caps.unknownNameBurst;
}

}  // namespace

bool allowUnknownName(AddressLimits& limits, const std::string& key, LimitClock::time_point now)
{
    std::lock_guard lock(limits.mutex);
    NameBucket& bucket = useEntry(limits.unknownNames, key, limits.caps.addressesKept,
                                  [&](const NameBucket& other) { return other.full <= now; });
    const auto after = fullAfterOneMore(limits, bucket, now);
    // A refused request leaves the bucket as it was, so asking again too early does not lengthen
    // the wait.
    if (overBurst(limits, after, now)) return false;
    bucket.full = after;
    return true;
}

// Asks whether the next request would be refused, by the same sums as allowUnknownName, but spends
// nothing and creates no entry.
bool unknownNamesSpent(const AddressLimits& limits, const std::string& key, LimitClock::time_point now)
{
    std::lock_guard lock(limits.mutex);
    const NameBucket* bucket = findEntry(limits.unknownNames, key);
    return bucket && overBurst(limits, fullAfterOneMore(limits, *bucket, now), now);
}

std::size_t addressShareOf(std::size_t cap)
{
    constexpr std::size_t least = 16;
    // A quarter of the cap, but at least 16 where the cap allows: 1000 gives 250, 40 gives 16, and
    // 8 gives 8.
    return std::max(cap / 4, std::min(cap, least));
}

// The source is left empty, so its destructor gives nothing back and the share is counted once.
AddressShare::AddressShare(AddressShare&& other) noexcept
    : limits(std::exchange(other.limits, nullptr)), entry(std::exchange(other.entry, nullptr))
{
}

AddressShare& AddressShare::operator=(AddressShare&& other) noexcept
{
    // Without this test, assigning a share to itself would release it.
    if (this != &other) {
        releaseAddressShare(*this);
        limits = std::exchange(other.limits, nullptr);
        entry = std::exchange(other.entry, nullptr);
    }
    return *this;
}

AddressShare::~AddressShare() { releaseAddressShare(*this); }

// Expects an empty share, since one already held would be overwritten without being given back. A
// cap of 0 means no limit: the share stays empty and its release does nothing.
bool takeAddressShare(AddressLimits& limits, const std::string& key, AddressShare& share)
{
    std::lock_guard lock(limits.mutex);
    const std::size_t cap = limits.caps.openPerAddress;
    if (cap == 0) return true;
    auto& mine = *limits.open.try_emplace(key, 0).first;
    if (mine.second >= cap) return false;  // never 0 here: cap is not
    mine.second += 1;
    share.limits = &limits;
    // Points at the map's own element, which stays in place when other keys are added; it is
    // erased only when its last share is released.
    share.entry = &mine;
    return true;
}

void releaseAddressShare(AddressShare& share)
{
    if (!share.limits) return;
    std::lock_guard lock(share.limits->mutex);
    if (--share.entry->second == 0) share.limits->open.erase(share.limits->open.find(share.entry->first));
    share.limits = nullptr;
    share.entry = nullptr;
}

UnfinishedSlot::~UnfinishedSlot() { releaseUnfinished(*this); }

bool takeUnfinished(AddressLimits& limits, const std::string& key, UnfinishedSlot& slot)
{
    std::lock_guard lock(limits.mutex);
    const LimitCaps& caps = limits.caps;
    // Looks the key up without inserting, so a refusal leaves no empty entry behind.
    auto found = limits.unfinished.find(key);
    const std::size_t mine = found == limits.unfinished.end() ? 0 : found->second.count;
    if (mine >= caps.unfinishedPerAddress.count || limits.unfinishedAll.count >= caps.unfinished.count) return false;
    limits.unfinished[key].count += 1;
    limits.unfinishedAll.count += 1;
    slot.limits = &limits;
    slot.key = key;
    slot.bytes = 0;
    return true;
}

// Needs a slot that was taken. The bytes are added even when the result is false, and the slot
// remembers them, so its release gives back exactly what was added.
bool holdMore(UnfinishedSlot& slot, std::size_t bytes)
{
    AddressLimits& limits = *slot.limits;
    std::lock_guard lock(limits.mutex);
    Tally& mine = limits.unfinished[slot.key];
    mine.bytes += bytes;
    limits.unfinishedAll.bytes += bytes;
    slot.bytes += bytes;
    return mine.bytes <= limits.caps.unfinishedPerAddress.bytes &&
           limits.unfinishedAll.bytes <= limits.caps.unfinished.bytes;
}

void releaseUnfinished(UnfinishedSlot& slot)
{
    // Makes a second release harmless, so a slot released early can still run its destructor.
    if (!slot.limits) return;
    std::lock_guard lock(slot.limits->mutex);
    drop(slot.limits->unfinished, slot.key, slot.bytes);
    slot.limits->unfinishedAll.count -= 1;
    slot.limits->unfinishedAll.bytes -= slot.bytes;
    slot.limits = nullptr;
    slot.bytes = 0;
}

}  // namespace tunnel
