// What the gateway lets one source address cost it, and everyone together:
// registrations waiting for approval, wrong authtokens, requests for names
// that are not online, and connections that have not yet shown what they
// are for (an unfinished request head, first control line or TLS
// handshake). An IPv6 address counts per /64, the block one
// subscriber usually holds, so a stranger cannot reset a count by moving to
// the next address of its own network.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "gateway/limits/address_table.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

using LimitClock = std::chrono::steady_clock;

// "203.0.113.7", or "2001:db8:1:2::/64" for every address of that /64. An
// IPv4 address mapped into IPv6 counts as the IPv4 address.
std::string addressKey(const asio::ip::address& address);

// The key of the connection's peer; empty when the socket has none.
std::string peerKey(const Socket& socket);

// What -max-unfinished allows per unfinished head, on average, in bytes.
inline constexpr std::size_t unfinishedBytesEach = 16 * 1024;

// Count and bytes of what is held.
struct Tally {
    std::size_t count = 0;
    std::size_t bytes = 0;
};

struct FailedTokens {
    int count = 0;
    LimitClock::time_point last{};
    LimitClock::time_point lockedUntil{};  // in the past when not locked out
};

// A token bucket for requests for names that are not online, kept as the
// time it is full again: each request moves that time on by one interval,
// and a request that would move it beyond a burst's worth of intervals
// from now is refused. In the past: full, the same as no entry.
struct NameBucket {
    LimitClock::time_point full{};
};

// Registrations refused from one address since the one that was logged
// (refusal_log.hpp).
struct RefusalCount {
    LimitClock::time_point since{};  // the logged one
    std::size_t more = 0;            // refused since, not logged
};

// The caps, fixed at start-up.
//
// Waiting registrations: 10 per address is more than one developer or a
// small office behind one address starts within the approval wait;
// 1000 in all keeps the sessions a few MiB at most. Token holders never
// wait, so neither cap can keep them out.
//
// Wrong authtokens: 10 per address, then a lockout of 15 minutes. The 10
// leave room for an operator's slips on the page (a session ends after
// 5) and a client started with an old token; a guesser gets at most 10
// tries per 15 minutes, 960 a day, 350,400 a year. A random token of 16
// characters from a-z and 0-9 is one of 36^16 = 7.96e24; finding it takes
// 3.98e24 tries on average, 1.1e19 years; even 16 decimal digits (1e16)
// would take 1.4e10 years.
//
// Unfinished heads and first lines, from their first byte to their end:
// 64 and 256 KiB per address (a browser opens 6 connections to a host, a
// proxy sends a head in one packet; a head is rarely above 8 KiB), 1024
// and 16 MiB in all (by default; -max-unfinished moves both, 16 KiB each),
// so heads that never end cost the gateway a bounded few tens of MiB with
// the reader buffers, and one address at most about 0.5 MiB.
//
// Requests for names that are not online: a burst of 20, then one every
// 10 s; past that, every name is answered 429 alike, online or not, so a
// sweep learns nothing more. The names "random" hands out are one of 32 x
// 32 x 10,000 = 10,240,000; asking for each of them from one address (one
// /64) takes (10,240,000 - 20) x 10 s = 1.02e8 s, 3.2 years. A visitor
// who mistypes a name a few times never notices.
//
// Refused registrations: from each address the first in 60 s is logged,
// the others in those 60 s are summed up in one line at their end.
//
// Each table of per-address state (wrong authtokens, names not online,
// refusals) keeps at most 65,536 addresses. Measured full: 122 to 138
// bytes of heap per address with IPv4 keys, 170 with IPv6 ones (too long
// to live inside the string), so 8 to 10.7 MiB per table, 32 MiB for the
// three at worst. A stranger with more addresses pushes out the least
// recent ones; an address pushed out starts afresh, which gains the
// stranger no more than one more address would.
struct LimitCaps {
    std::size_t waitingPerAddress = 10;
    std::size_t waiting = 1000;
    int tokenFailures = 10;
    std::chrono::milliseconds lockout{900000};
    Tally unfinishedPerAddress{64, 256 * 1024};
    Tally unfinished{1024, 1024 * unfinishedBytesEach};
    int unknownNameBurst = 20;
    std::chrono::milliseconds unknownNameInterval{10000};
    std::chrono::milliseconds refusalSummary{60000};
    std::size_t addressesKept = 65536;
    // Connections open from one address, whatever they are doing: set at
    // start-up from the connection cap (addressShareOf); 0 for no share.
    std::size_t openPerAddress = 0;
};

// One address's share of the connection cap `cap`: a quarter, so that one
// address never holds more than a quarter of the gateway, whether with
// bodies it trickles, answers it reads slowly, idle kept-alive connections
// or connections it opens again as fast as it can, and three quarters are
// always left for everyone else (a bridge holds a data connection beside
// its visitor's, so even a quarter's bridges leave half). At least 16 (a
// browser opens 6 connections to a host; a few tabs, or a small office
// behind one address), unless the cap itself is smaller. Trusted proxies,
// the operator's own front, have no share.
std::size_t addressShareOf(std::size_t cap);

// Read by builds with TUNNEL_GATEWAY_TEST_TIMEOUTS only, as that variable
// is: the refusal summary's interval ("2s"), so a test sees the summary
// without waiting a minute.
inline constexpr const char* testRefusalSummaryVariable = "TARVELUNE_GATEWAY_TEST_REFUSAL_SUMMARY";

struct Config;

// The caps with the numbers the command line may set.
LimitCaps limitCaps(const Config& config);

// Registrations waiting for approval, by address and in all.
struct WaitingCounts {
    std::unordered_map<std::string, std::size_t> perAddress;
    std::size_t all = 0;
};

// Connections on every event loop count against one set of tables, so
// each call below takes the lock for its whole decision: a check and the
// count it leads to are one step, and a cap is never overshot by two
// loops deciding at once. Each holds it for a table lookup or two.
struct AddressLimits {
    LimitCaps caps;
    mutable std::mutex mutex;
    AddressTable<FailedTokens> failures;
    AddressTable<NameBucket> unknownNames;
    AddressTable<RefusalCount> refusals;  // oldest `since` last
    bool summingUpRefusals = false;       // refusal_log.cpp's timer task runs
    std::unordered_map<std::string, Tally> unfinished;
    Tally unfinishedAll;
    std::unordered_map<std::string, std::size_t> open;  // connections holding a share, by address
};

// --- Registrations waiting for approval.

// The refusal's text when the address, or everyone together, has as many
// waiting as allowed; nothing when one more may wait.
std::optional<std::string> waitingRefusal(const WaitingCounts& counts, const LimitCaps& caps, const std::string& key);
void countWaiting(WaitingCounts& counts, const std::string& key);
void uncountWaiting(WaitingCounts& counts, const std::string& key);

// --- Wrong authtokens, counted alike on the control port and the approval page.

// How long the address stays locked out; nothing when it may try a token.
std::optional<std::chrono::milliseconds> lockedOutFor(const AddressLimits& limits, const std::string& key,
                                                      LimitClock::time_point now);

// How many more wrong tokens the address may send before its lockout.
int failuresLeft(const AddressLimits& limits, const std::string& key, LimitClock::time_point now);

// A token tried from an address: refused unheard while it is locked out;
// else the right token forgets its slips and a wrong one counts (and may
// start the lockout, the one time to log it). One step, so two tries at once never both pass the
// check on the last try allowed.
struct TokenVerdict {
    std::optional<std::chrono::milliseconds> lockedOut;  // set: not tried
    bool accepted = false;
    bool lockoutStarted = false;  // this wrong token started one (log it)
};
TokenVerdict tryToken(AddressLimits& limits, const std::string& key, bool right, LimitClock::time_point now);

// For the log, once per lockout; it names the address, never a token.
std::string lockoutLogLine(const AddressLimits& limits, const std::string& key);

// "too many wrong authtokens from this address; try again in 843s"
std::string lockoutText(std::chrono::milliseconds left);

// --- Requests for names that are not online.

// True when the address may be told the name is not here (404); false when
// it has asked for too many such names lately (the caller answers 429).
bool allowUnknownName(AddressLimits& limits, const std::string& key, LimitClock::time_point now);

// True while the address has no request for a name that is not online
// left: until its budget refills, every name it asks for, online or not,
// is answered alike (429), or its 429s and 200s would still tell which
// names are online. Asking costs nothing.
bool unknownNamesSpent(const AddressLimits& limits, const std::string& key, LimitClock::time_point now);

// --- Connections that have not yet shown their purpose.

// One unfinished head or first line, counted against its address and the
// whole gateway until it ends (finished, refused or abandoned).
struct UnfinishedSlot {
    UnfinishedSlot() = default;
    UnfinishedSlot(const UnfinishedSlot&) = delete;
    UnfinishedSlot& operator=(const UnfinishedSlot&) = delete;
    ~UnfinishedSlot();
    AddressLimits* limits = nullptr;  // null: not holding a slot
    std::string key;
    std::size_t bytes = 0;
};

// Takes a slot; false (and none taken) when the address or the gateway is
// at its count.
bool takeUnfinished(AddressLimits& limits, const std::string& key, UnfinishedSlot& slot);

// Adds bytes the slot now holds; false when that crosses a byte cap (the
// bytes are counted all the same until the slot ends).
bool holdMore(UnfinishedSlot& slot, std::size_t bytes);

void releaseUnfinished(UnfinishedSlot& slot);

// --- Connections open, whatever they are doing.

// A connection's place in its address's share, from its accept (before it
// takes a place in the gateway's count, so that an address over its share
// never crowds out another) for as long as it lives, or until it proves
// it belongs to a tunnel (a data connection) or a node of the fleet.
struct AddressShare {
    AddressShare() = default;
    AddressShare(AddressShare&& other) noexcept;
    AddressShare& operator=(AddressShare&& other) noexcept;
    AddressShare(const AddressShare&) = delete;
    AddressShare& operator=(const AddressShare&) = delete;
    ~AddressShare();
    AddressLimits* limits = nullptr;  // null: not holding a place
    // Its address's count in `limits->open`: an entry of an unordered map
    // stays where it is until erased, and it is erased only at 0. (The
    // key itself is the connection's addressKey; a second copy per
    // connection would cost 32 bytes for nothing.)
    std::pair<const std::string, std::size_t>* entry = nullptr;
};

// Takes a place; false (and none taken) when the address holds its share.
bool takeAddressShare(AddressLimits& limits, const std::string& key, AddressShare& share);

void releaseAddressShare(AddressShare& share);

}  // namespace tunnel
