// The per-address accounting on its own: which addresses count as one,
// how wrong authtokens add up to a lockout and are forgotten, how fast an
// address may ask for names that are not online, how refused registrations
// are summed up for the log, and that none of the tables of addresses
// grows past its bound.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gateway/limits/address_limits.hpp"
#include "gateway/limits/refusal_log.hpp"
#include "support/table_case.hpp"

namespace {

using namespace tunnel;
using testing_support::CaseName;
using testing_support::PrintTo;
using namespace std::chrono_literals;

struct KeyCase {
    const char* name;
    const char* address;
    const char* key;
};

class AddressKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(AddressKeyTest, IPv6CountsPerSlash64)
{
    EXPECT_EQ(addressKey(asio::ip::make_address(GetParam().address)), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    AddressLimits, AddressKeyTest,
    ::testing::Values(KeyCase{"IPv4", "203.0.113.7", "203.0.113.7"},
                      KeyCase{"IPv4Neighbour", "203.0.113.8", "203.0.113.8"},
                      KeyCase{"IPv6", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                      KeyCase{"IPv6SameSlash64", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
                      KeyCase{"IPv6NextSlash64", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
                      KeyCase{"IPv6Loopback", "::1", "::/64"},
                      KeyCase{"IPv4Mapped", "::ffff:203.0.113.7", "203.0.113.7"}),
    CaseName{});

TEST(AddressLimits, TenWrongTokensLockOutForTheLockoutTime)
{
    AddressLimits limits;
    limits.caps.tokenFailures = 10;
    limits.caps.lockout = 900s;
    const auto start = LimitClock::now();
    for (int i = 1; i < 10; ++i) EXPECT_FALSE(tryToken(limits, "a", false, start).lockoutStarted) << i;
    EXPECT_FALSE(lockedOutFor(limits, "a", start));
    EXPECT_TRUE(tryToken(limits, "a", false, start).lockoutStarted);
    EXPECT_EQ(lockedOutFor(limits, "a", start), std::chrono::milliseconds(900s));
    EXPECT_FALSE(lockedOutFor(limits, "b", start));
    EXPECT_EQ(lockedOutFor(limits, "a", start + 899s), std::chrono::milliseconds(1s));
    EXPECT_FALSE(lockedOutFor(limits, "a", start + 900s));
    EXPECT_EQ(lockoutText(std::chrono::milliseconds(899001)),
              "too many wrong authtokens from this address; try again in 900s");
}

TEST(AddressLimits, SlipsFarApartOrFollowedByTheRightTokenDoNotAddUp)
{
    AddressLimits limits;
    limits.caps.tokenFailures = 10;
    limits.caps.lockout = 900s;
    auto now = LimitClock::now();
    for (int i = 0; i < 20; ++i, now += 900s) EXPECT_FALSE(tryToken(limits, "a", false, now).lockoutStarted) << i;
    for (int i = 0; i < 9; ++i) tryToken(limits, "b", false, now);
    tryToken(limits, "b", true, now);
    EXPECT_FALSE(tryToken(limits, "b", false, now).lockoutStarted);
}

// ---------------------------------------------------------------------------
// The tables of addresses: each holds at most caps.addressesKept.

// One of the tables, as its users fill it.
struct TableCase {
    const char* name;
    std::function<void(AddressLimits&, const std::string&, LimitClock::time_point)> use;
    std::function<std::size_t(const AddressLimits&)> size;
    std::function<bool(const AddressLimits&, const std::string&)> holds;
};

// The addresses the table holds; when its index and its order disagree, a
// size that breaks any bound.
template <class Value>
std::size_t checkedSize(const AddressTable<Value>& table)
{
    return table.index.size() == table.order.size() ? table.order.size() : SIZE_MAX;
}

const TableCase wrongTokens{
    "WrongTokens", [](AddressLimits& limits, const std::string& key, LimitClock::time_point now) {
        tryToken(limits, key, false, now);
    },
    [](const AddressLimits& limits) { return checkedSize(limits.failures); },
    [](const AddressLimits& limits, const std::string& key) { return findEntry(limits.failures, key) != nullptr; }};

const TableCase unknownNames{
    "UnknownNames", [](AddressLimits& limits, const std::string& key, LimitClock::time_point now) {
        allowUnknownName(limits, key, now);
    },
    [](const AddressLimits& limits) { return checkedSize(limits.unknownNames); },
    [](const AddressLimits& limits, const std::string& key) {
        return findEntry(limits.unknownNames, key) != nullptr;
    }};

const TableCase refusals{
    "Refusals", [](AddressLimits& limits, const std::string& key, LimitClock::time_point now) {
        countRefusal(limits, key, now, "refused");
    },
    [](const AddressLimits& limits) { return checkedSize(limits.refusals); },
    [](const AddressLimits& limits, const std::string& key) { return findEntry(limits.refusals, key) != nullptr; }};

// An IPv6 /64 key, too long to be kept inside its string.
std::string manyAddressesKey(int i) { return "2001:db8:" + std::to_string(i) + "::/64"; }

class AddressTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(AddressTableTest, NeverHoldsMoreThanItsBound)
{
    AddressLimits limits;
    limits.caps.addressesKept = 8;
    const auto start = LimitClock::now();
    for (int i = 0; i < 5000; ++i) {
        // All within a second: nothing has gone stale to make room.
        GetParam().use(limits, manyAddressesKey(i), start + std::chrono::microseconds(i));
        ASSERT_LE(GetParam().size(limits), 8u) << i;
    }
    EXPECT_EQ(GetParam().size(limits), 8u);
    for (int i = 5000 - 8; i < 5000; ++i) EXPECT_TRUE(GetParam().holds(limits, manyAddressesKey(i))) << i;
}

// An hour on, the old entries are worth nothing and go with the next new
// address, well before the table is full.
TEST_P(AddressTableTest, StaleEntriesGoWithTheNextNewAddress)
{
    AddressLimits limits;
    limits.caps.addressesKept = 8;
    const auto start = LimitClock::now();
    GetParam().use(limits, "old", start);
    GetParam().use(limits, "older", start);
    GetParam().use(limits, "new", start + 1h);
    EXPECT_EQ(GetParam().size(limits), 1u);
    EXPECT_TRUE(GetParam().holds(limits, "new"));
}

INSTANTIATE_TEST_SUITE_P(AddressLimits, AddressTableTest, ::testing::Values(wrongTokens, unknownNames, refusals),
                         CaseName{});

// Wrong tokens and names not online: a use makes the address the most
// recent, and a full table evicts the least recent.
class LeastRecentTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(LeastRecentTest, FullTableEvictsTheLeastRecentlyUsed)
{
    AddressLimits limits;
    limits.caps.addressesKept = 3;
    const auto start = LimitClock::now();
    GetParam().use(limits, "a", start);
    GetParam().use(limits, "b", start + 1s);
    GetParam().use(limits, "c", start + 2s);
    GetParam().use(limits, "a", start + 3s);
    GetParam().use(limits, "d", start + 4s);
    for (const char* key : {"a", "c", "d"}) EXPECT_TRUE(GetParam().holds(limits, key)) << key;
    EXPECT_FALSE(GetParam().holds(limits, "b"));
    EXPECT_EQ(GetParam().size(limits), 3u);
}

INSTANTIATE_TEST_SUITE_P(AddressLimits, LeastRecentTest, ::testing::Values(wrongTokens, unknownNames), CaseName{});

TEST(AddressLimits, LockoutHoldsWhileTheTableChurnsBelowItsBound)
{
    AddressLimits limits;
    limits.caps.addressesKept = 4;
    limits.caps.tokenFailures = 10;
    limits.caps.lockout = 900s;
    auto now = LimitClock::now();
    for (int i = 0; i < 10; ++i) tryToken(limits, "guesser", false, now);
    const auto lockedUntil = now + 900s;
    // Two addresses that slip again and again, and a stream of others that
    // slip once and then bring the right token: never more than 4 in all.
    for (int i = 0; i < 2000; ++i) {
        now += 100ms;
        tryToken(limits, "slips-a", false, now);
        tryToken(limits, "slips-b", false, now);
        const std::string passing = "passing-" + std::to_string(i);
        tryToken(limits, passing, false, now);
        tryToken(limits, passing, true, now);
        ASSERT_LE(checkedSize(limits.failures), 4u) << i;
    }
    EXPECT_EQ(lockedOutFor(limits, "guesser", now),
              std::chrono::ceil<std::chrono::milliseconds>(lockedUntil - now));
}

// ---------------------------------------------------------------------------
// Requests for names that are not online: a burst of 20, then one every 10 s.

struct NameRequest {
    const char* key;  // "new": a fresh address each time
    std::chrono::milliseconds at;
    int times;
    bool allowed;
};

struct BucketCase {
    const char* name;
    std::vector<NameRequest> requests;
    std::size_t addressesKept = 65536;
};

class UnknownNameTest : public ::testing::TestWithParam<BucketCase> {};

TEST_P(UnknownNameTest, BurstThenOneEveryTenSeconds)
{
    AddressLimits limits;
    limits.caps.addressesKept = GetParam().addressesKept;
    const auto start = LimitClock::now();
    int fresh = 0;
    int step = 0;
    for (const NameRequest& request : GetParam().requests) {
        ++step;
        for (int i = 0; i < request.times; ++i) {
            const std::string key =
                std::string(request.key) == "new" ? manyAddressesKey(fresh++) : std::string(request.key);
            // Spent exactly when refused: then every name is answered alike.
            EXPECT_EQ(unknownNamesSpent(limits, key, start + request.at), !request.allowed)
                << "step " << step << ", request " << i + 1 << " from " << key;
            EXPECT_EQ(allowUnknownName(limits, key, start + request.at), request.allowed)
                << "step " << step << ", request " << i + 1 << " from " << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AddressLimits, UnknownNameTest,
    ::testing::Values(
        BucketCase{"BurstAllowed", {{"a", 0ms, 20, true}}},
        BucketCase{"NextRefused", {{"a", 0ms, 20, true}, {"a", 0ms, 1, false}, {"a", 9999ms, 1, false}}},
        BucketCase{"RefilledAfterTime",
                   {{"a", 0ms, 20, true},
                    {"a", 10s, 1, true},
                    {"a", 10s, 1, false},
                    {"a", 30s, 2, true},
                    {"a", 30s, 1, false}}},
        BucketCase{"FullAgainAfterAQuietWhile", {{"a", 0ms, 20, true}, {"a", 200s, 20, true}, {"a", 200s, 1, false}}},
        BucketCase{"RefusalsDoNotRefill", {{"a", 0ms, 20, true}, {"a", 5s, 100, false}, {"a", 10s, 1, true}}},
        BucketCase{"AddressesIndependent",
                   {{"a", 0ms, 20, true}, {"a", 0ms, 1, false}, {"b", 0ms, 20, true}, {"b", 0ms, 1, false}}},
        // At the table's bound, the address that keeps asking stays the
        // most recent, so strangers passing by do not evict it (and give
        // it a fresh burst).
        BucketCase{"TableBound",
                   {{"a", 0ms, 20, true},
                    {"new", 0ms, 1, true},
                    {"a", 0ms, 1, false},
                    {"new", 0ms, 1, true},
                    {"a", 0ms, 1, false},
                    {"new", 0ms, 1, true},
                    {"a", 0ms, 1, false}},
                   2}),
    CaseName{});

// ---------------------------------------------------------------------------
// Refused registrations in the log.

// One address's share of the connection cap: a quarter, at least 16 unless
// the cap is smaller.
TEST(AddressShare, IsAQuarterOfTheCapAndAtLeastSixteen)
{
    const std::vector<std::pair<std::size_t, std::size_t>> capAndShare{
        {3, 3}, {16, 16}, {24, 16}, {64, 16}, {120, 30}, {192, 48}, {100000, 25000}};
    for (const auto& [cap, share] : capAndShare) EXPECT_EQ(tunnel::addressShareOf(cap), share) << cap;
}

// Places are counted per address until each is given back, moved ones
// once; an address with none left holds no entry.
TEST(AddressShare, CountsEachPlaceOnceUntilItIsGivenBack)
{
    tunnel::AddressLimits limits;
    limits.caps.openPerAddress = 2;
    std::vector<tunnel::AddressShare> held(2);
    EXPECT_TRUE(tunnel::takeAddressShare(limits, "192.0.2.1", held[0]));
    EXPECT_TRUE(tunnel::takeAddressShare(limits, "192.0.2.1", held[1]));
    tunnel::AddressShare over;
    EXPECT_FALSE(tunnel::takeAddressShare(limits, "192.0.2.1", over));
    EXPECT_EQ(over.limits, nullptr);
    tunnel::AddressShare other;
    EXPECT_TRUE(tunnel::takeAddressShare(limits, "192.0.2.2", other));

    tunnel::AddressShare moved(std::move(held[0]));
    EXPECT_FALSE(tunnel::takeAddressShare(limits, "192.0.2.1", over)) << "a move gave a place back";
    tunnel::releaseAddressShare(moved);
    tunnel::releaseAddressShare(moved);  // a second release gives nothing back
    EXPECT_TRUE(tunnel::takeAddressShare(limits, "192.0.2.1", over));
    EXPECT_FALSE(tunnel::takeAddressShare(limits, "192.0.2.1", moved));
    held.clear();
    over = tunnel::AddressShare();
    other = tunnel::AddressShare();
    EXPECT_TRUE(limits.open.empty());
}

TEST(RefusalLog, FirstRefusalIsLoggedTheRestSummedUpWhenTheIntervalEnds)
{
    AddressLimits limits;
    limits.caps.refusalSummary = 60s;
    const auto start = LimitClock::now();
    using Lines = std::vector<std::string>;
    EXPECT_EQ(countRefusal(limits, "a", start, "a refused"), Lines{"a refused"});
    EXPECT_EQ(nextRefusalSummary(limits), start + 60s);
    for (int i = 1; i < 50; ++i) EXPECT_EQ(countRefusal(limits, "a", start + 1s, "a refused"), Lines{}) << i;
    EXPECT_EQ(countRefusal(limits, "b", start + 2s, "b refused"), Lines{"b refused"});
    EXPECT_EQ(endedRefusalIntervals(limits, start + 59s), Lines{});
    EXPECT_EQ(endedRefusalIntervals(limits, start + 60s),
              Lines{"49 more registrations refused from a in the last 60s"});
    EXPECT_EQ(nextRefusalSummary(limits), start + 62s);
    // b was refused once: nothing to sum up.
    EXPECT_EQ(endedRefusalIntervals(limits, start + 62s), Lines{});
    EXPECT_EQ(nextRefusalSummary(limits), std::nullopt);
    EXPECT_EQ(countRefusal(limits, "a", start + 63s, "a again"), Lines{"a again"});
}

TEST(RefusalLog, AnIntervalTheTimerHasNotSeenEndsWithTheNextRefusal)
{
    AddressLimits limits;
    limits.caps.refusalSummary = 60s;
    const auto start = LimitClock::now();
    using Lines = std::vector<std::string>;
    countRefusal(limits, "a", start, "a refused");
    countRefusal(limits, "a", start + 1s, "a refused");
    EXPECT_EQ(countRefusal(limits, "a", start + 61s, "a refused"),
              (Lines{"1 more registration refused from a in the last 60s", "a refused"}));
}

TEST(RefusalLog, FullTableDropsTheOldestIntervalWithItsSummary)
{
    AddressLimits limits;
    limits.caps.refusalSummary = 60s;
    limits.caps.addressesKept = 2;
    const auto start = LimitClock::now();
    using Lines = std::vector<std::string>;
    countRefusal(limits, "a", start, "a refused");
    countRefusal(limits, "b", start + 1s, "b refused");
    countRefusal(limits, "a", start + 2s, "a refused");
    countRefusal(limits, "b", start + 3s, "b refused");
    EXPECT_EQ(countRefusal(limits, "c", start + 12500ms, "c refused"),
              (Lines{"1 more registration refused from a in the last 13s", "c refused"}));
    EXPECT_EQ(nextRefusalSummary(limits), start + 61s);
}

struct ReasonCase {
    const char* name;
    std::string reason;
    std::string subdomain;
    std::string logged;
};

class LoggedReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(LoggedReasonTest, QuotesAtMost64BytesOfTheSubdomain)
{
    EXPECT_EQ(loggedReason(GetParam().reason, GetParam().subdomain), GetParam().logged);
}

std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string a64(64, 'a');
const std::string rule = ": use 1 to 63 lower-case letters";

INSTANTIATE_TEST_SUITE_P(
    RefusalLog, LoggedReasonTest,
    ::testing::Values(
        ReasonCase{"Short", "invalid subdomain \"" + a64 + "\"" + rule, a64, "invalid subdomain \"" + a64 + "\"" + rule},
        ReasonCase{"Long", "invalid subdomain \"" + a64 + "b\"" + rule, a64 + "b",
                   "invalid subdomain \"" + a64 + "\"... (65 bytes)" + rule},
        ReasonCase{"Escaped", "invalid subdomain \"" + repeated("\\x01", 80) + "\"" + rule, std::string(80, '\x01'),
                   "invalid subdomain \"" + repeated("\\x01", 64) + "\"... (80 bytes)" + rule},
        ReasonCase{"ReasonWithoutIt", "too many registrations wait", std::string(100, 'a'),
                   "too many registrations wait"}),
    CaseName{});

}  // namespace
