// The per-address accounting on its own: which addresses count as one, and
// how wrong authtokens add up to a lockout and are forgotten.
#include <gtest/gtest.h>

#include "gateway/address_limits.hpp"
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
    for (int i = 1; i < 10; ++i) EXPECT_FALSE(countFailure(limits, "a", start)) << i;
    EXPECT_FALSE(lockedOutFor(limits, "a", start));
    EXPECT_TRUE(countFailure(limits, "a", start));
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
    for (int i = 0; i < 20; ++i, now += 900s) EXPECT_FALSE(countFailure(limits, "a", now)) << i;
    for (int i = 0; i < 9; ++i) countFailure(limits, "b", now);
    forgetFailures(limits, "b");
    EXPECT_FALSE(countFailure(limits, "b", now));
}

}  // namespace
