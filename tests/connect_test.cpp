// Opening connections: the error texts of each way a connect fails, the
// time limit, IPv6, the options every connection gets, and the fallback
// between address families.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shared/connect.hpp"
#include "support/private_network.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using testing_support::CaseName;
using testing_support::Hosts;
using testing_support::PrintTo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tunnel::Dialed;

tunnel::Task<void> dialInto(std::optional<Dialed>& out, std::string address, std::optional<Clock::duration> limit)
{
    out.emplace(co_await tunnel::connectTo(std::move(address), limit));
}

tunnel::Task<void> dialEndpointsInto(std::optional<Dialed>& out, std::vector<tunnel::Endpoint> endpoints,
                                     std::optional<Clock::duration> limit)
{
    out.emplace(co_await tunnel::connectEndpoints(std::move(endpoints), limit));
}

class ConnectTest : public testing::Test {
protected:
    void TearDown() override
    {
        for (int fd : fds) ::close(fd);
    }

    Dialed dial(const std::string& address, std::optional<Clock::duration> limit = std::nullopt)
    {
        return await([&](std::optional<Dialed>& dialed) { return dialInto(dialed, address, limit); });
    }

    Dialed dialEndpoints(std::vector<tunnel::Endpoint> endpoints, std::optional<Clock::duration> limit = std::nullopt)
    {
        return await([&](std::optional<Dialed>& dialed) { return dialEndpointsInto(dialed, endpoints, limit); });
    }

    template <class Start>
    Dialed await(Start start)
    {
        std::optional<Dialed> dialed;
        asio::co_spawn(io, start(dialed), asio::detached);
        io.restart();
        io.run_for(60s);
        if (!dialed) {
            ADD_FAILURE() << "connectTo did not finish";
            return Dialed{tunnel::Socket(io), "did not finish"};
        }
        return std::move(*dialed);
    }

    int keep(int fd)
    {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }

    // A listener on the loopback of one family, closed at the end; -1 when
    // that family is unavailable here.
    int listenOn(int& port, bool v6 = false) { return keep(testing_support::listenLoopback(port, v6)); }

    // A port on the IPv6 loopback that nothing listens on; 0 without IPv6.
    static int freeV6Port()
    {
        int port = 0;
        int fd = testing_support::listenLoopback(port, true);
        if (fd < 0) return 0;
        ::close(fd);
        return port;
    }

    asio::io_context io;
    std::vector<int> fds;
};

// ---------------------------------------------------------------------------
// Failures and their texts.

TEST_F(ConnectTest, RefusedNamesTheAddressTried)
{
    const std::string port = std::to_string(testing_support::freePort());
    Dialed dialed = dial("127.0.0.1:" + port);
    EXPECT_EQ(dialed.error, "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
    EXPECT_FALSE(dialed.socket.is_open());
}

TEST_F(ConnectTest, RefusedOnIpv6ShowsBrackets)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    const int port = freeV6Port();
    ASSERT_NE(port, 0);
    Dialed dialed = dial("[::1]:" + std::to_string(port));
    EXPECT_EQ(dialed.error, "dial tcp [::1]:" + std::to_string(port) + ": connect: connection refused");
}

// When every address fails, the error is the first family's.
struct ByNameCase {
    const char* name;
    Hosts hosts;
    std::string first;
};

class RefusedByNameTest : public ConnectTest, public testing::WithParamInterface<ByNameCase> {};

TEST_P(RefusedByNameTest, ReportsTheFirstFamily)
{
    REQUIRE_PRIVATE_NETWORK(GetParam().hosts);
    const std::string port = std::to_string(testing_support::freePort());
    Dialed dialed = dial("localhost:" + port);
    EXPECT_EQ(dialed.error, "dial tcp " + GetParam().first + ":" + port + ": connect: connection refused");
}

INSTANTIATE_TEST_SUITE_P(Hosts, RefusedByNameTest,
                         testing::Values(ByNameCase{"Ipv4Only", Hosts::ipv4Only, "127.0.0.1"},
                                         ByNameCase{"Ipv6First", Hosts::ipv6First, "[::1]"}),
                         CaseName());

// In the private network names come from its hosts file alone, so the
// answer is the resolver's "no such host", never a real name server's.
TEST_F(ConnectTest, UnresolvableName)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    Dialed dialed = dial("nosuch.invalid:80");
    EXPECT_EQ(dialed.error, "dial tcp: lookup nosuch.invalid: no such host");
    EXPECT_FALSE(dialed.socket.is_open());
}

struct BadAddressCase {
    const char* name;
    std::string address;
    std::string why;
};

class BadAddressTest : public ConnectTest, public testing::WithParamInterface<BadAddressCase> {};

TEST_P(BadAddressTest, ReportsWithoutDialing)
{
    Dialed dialed = dial(GetParam().address);
    EXPECT_EQ(dialed.error, "dial tcp: address " + GetParam().address + ": " + GetParam().why);
    EXPECT_EQ(tunnel::splitHostPort(GetParam().address).error, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BadAddressTest,
    testing::Values(BadAddressCase{"Empty", "", "missing port in address"},
                    BadAddressCase{"NumericWithoutPort", "127.0.0.1", "missing port in address"},
                    BadAddressCase{"NameWithoutPort", "localhost", "missing port in address"},
                    BadAddressCase{"BracketedWithoutPort", "[::1]", "missing port in address"},
                    BadAddressCase{"TextAfterBracket", "[::1]x:80", "missing port in address"},
                    BadAddressCase{"BareIpv6", "::1:80", "too many colons in address"},
                    BadAddressCase{"TwoPorts", "[::1]:80:90", "too many colons in address"},
                    BadAddressCase{"UnclosedBracket", "[::1:80", "missing ']' in address"},
                    BadAddressCase{"StrayClosingBracket", "a]b:80", "unexpected ']' in address"},
                    BadAddressCase{"StrayOpeningBracket", "a[b:80", "unexpected '[' in address"},
                    BadAddressCase{"SecondOpeningBracket", "[[::1]:80", "unexpected '[' in address"}),
    CaseName());

struct SplitCase {
    const char* name;
    std::string address;
    std::string host;
    std::string port;
};

class SplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Splits)
{
    auto split = tunnel::splitHostPort(GetParam().address);
    EXPECT_EQ(split.error, "");
    EXPECT_EQ(split.host, GetParam().host);
    EXPECT_EQ(split.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Addresses, SplitTest,
                         testing::Values(SplitCase{"Name", "localhost:3000", "localhost", "3000"},
                                         SplitCase{"Numeric", "127.0.0.1:8081", "127.0.0.1", "8081"},
                                         SplitCase{"Ipv6", "[::1]:80", "::1", "80"},
                                         SplitCase{"Ipv6WithZone", "[fe80::1%lo]:80", "fe80::1%lo", "80"},
                                         SplitCase{"EmptyHost", ":80", "", "80"},
                                         SplitCase{"EmptyPort", "localhost:", "localhost", ""},
                                         SplitCase{"PortKeptAsTyped", "h:0x50", "h", "0x50"}),
                         CaseName());

// A listener whose accept queue is full holds further connects back without
// answering, so a connect waits until its time limit.
TEST_F(ConnectTest, TimeLimitRunsOut)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    testing_support::StalledListener silent;
    ASSERT_TRUE(testing_support::stallLoopback(silent));
    const std::string address = "127.0.0.1:" + std::to_string(silent.port);

    const auto limit = 700ms;
    const auto started = Clock::now();
    Dialed dialed = dial(address, limit);
    const auto took = Clock::now() - started;
    EXPECT_EQ(dialed.error, "dial tcp " + address + ": i/o timeout");
    EXPECT_FALSE(dialed.socket.is_open());
    // It waited for the limit, and gave up then.
    EXPECT_GE(took, limit - 50ms);
    EXPECT_LT(took, limit + 500ms);
}

// With a time limit, each address gets the time left divided by the
// addresses left, but at least 2 seconds: with 3 seconds for three
// addresses, the first that never answers takes 2 of them, the second
// the last one, and the third is never tried, though it would answer.
TEST_F(ConnectTest, EachAddressGetsAtLeastTwoSeconds)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    testing_support::StalledListener first, second;
    ASSERT_TRUE(testing_support::stallLoopback(first));
    ASSERT_TRUE(testing_support::stallLoopback(second));
    int port = 0;
    const int third = listenOn(port);
    ASSERT_GE(third, 0);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    std::vector<tunnel::Endpoint> endpoints{{loopback, static_cast<unsigned short>(first.port)},
                                            {loopback, static_cast<unsigned short>(second.port)},
                                            {loopback, static_cast<unsigned short>(port)}};

    const auto started = Clock::now();
    Dialed dialed = dialEndpoints(endpoints, 3s);
    const auto took = Clock::now() - started;
    EXPECT_EQ(dialed.error, "dial tcp 127.0.0.1:" + std::to_string(first.port) + ": i/o timeout");
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 3500ms);
    EXPECT_LT(testing_support::acceptWithin(third, 0ms), 0) << "the third address was tried";
}

// ---------------------------------------------------------------------------
// Connections that succeed.

TEST_F(ConnectTest, ReachesAServerOnlyOnTheIpv6Loopback)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    int port = 0;
    const int listener = listenOn(port, true);
    ASSERT_GE(listener, 0);
    Dialed dialed = dial("[::1]:" + std::to_string(port));
    ASSERT_EQ(dialed.error, "");
    std::error_code ec;
    EXPECT_EQ(dialed.socket.remote_endpoint(ec),
              tunnel::Endpoint(asio::ip::address_v6::loopback(), static_cast<unsigned short>(port)));
    EXPECT_GE(keep(testing_support::acceptWithin(listener, testing_support::scaled(5s))), 0);
}

struct OptionsCase {
    const char* name;
    const char* host;
    std::optional<Clock::duration> limit;
};

class ConnectionOptionsTest : public ConnectTest, public testing::WithParamInterface<OptionsCase> {};

int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
    return value;
}

TEST_P(ConnectionOptionsTest, NagleOffKeepAliveOn)
{
    int port = 0;
    const int listener = listenOn(port);
    ASSERT_GE(listener, 0);
    Dialed dialed = dial(std::string(GetParam().host) + ":" + std::to_string(port), GetParam().limit);
    ASSERT_EQ(dialed.error, "");
    const int fd = dialed.socket.native_handle();
    EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
#if defined(__APPLE__)
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPALIVE), 15);
#elif defined(TCP_KEEPIDLE)
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
#endif
#if defined(TCP_KEEPINTVL)
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
#endif
#if defined(TCP_KEEPCNT)
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
#endif
}

INSTANTIATE_TEST_SUITE_P(Options, ConnectionOptionsTest,
                         testing::Values(OptionsCase{"NumericNoLimit", "127.0.0.1", std::nullopt},
                                         OptionsCase{"NumericWithLimit", "127.0.0.1", 3s},
                                         OptionsCase{"ByName", "localhost", std::nullopt},
                                         OptionsCase{"ByNameWithLimit", "localhost", 3s}),
                         CaseName());

// ---------------------------------------------------------------------------
// The fallback between families. A numeric address is a single address, so
// only a name that resolves to both families reaches it.

// Through a name, as the client dials "localhost:<port>" on macOS: ::1
// comes first, and a server on 127.0.0.1 alone is still reached.
TEST_F(ConnectTest, OtherFamilyWinsWhenTheFirstFails)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv6First);
    int port = 0;
    const int listener = listenOn(port);
    ASSERT_GE(listener, 0);
    Dialed dialed = dial("localhost:" + std::to_string(port));
    ASSERT_EQ(dialed.error, "");
    std::error_code ec;
    EXPECT_EQ(dialed.socket.remote_endpoint(ec),
              tunnel::Endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
}

// The race between families on explicit addresses: the first address's
// family goes first, the other joins when it fails or after its 300 ms
// head start, and when all fail the first family's error is the one
// reported.
enum class Target { Refused, Listening, Stalled };

struct RaceCase {
    const char* name;
    std::vector<std::pair<bool, Target>> addresses;  // (IPv6?, what answers)
    int winner;       // index of the address that must win; -1 when all fail
    bool headStart;   // the winner's family had to wait out the head start
};

class FamilyRaceTest : public ConnectTest, public testing::WithParamInterface<RaceCase> {
protected:
    int portFor(bool v6, Target target)
    {
        int port = 0;
        switch (target) {
        case Target::Refused: return v6 ? freeV6Port() : testing_support::freePort();
        case Target::Listening: return listenOn(port, v6) >= 0 ? port : 0;
        case Target::Stalled: return testing_support::stallLoopback(stalled.emplace_back(), v6) ? stalled.back().port : 0;
        }
        return 0;
    }

    std::deque<testing_support::StalledListener> stalled;
};

TEST_P(FamilyRaceTest, FirstSuccessWinsAndFirstFamilysErrorIsReported)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    std::vector<tunnel::Endpoint> endpoints;
    for (auto [v6, target] : GetParam().addresses) {
        const int port = portFor(v6, target);
        ASSERT_NE(port, 0);
        endpoints.emplace_back(asio::ip::make_address(v6 ? "::1" : "127.0.0.1"), static_cast<unsigned short>(port));
    }
    const auto started = Clock::now();
    Dialed dialed = dialEndpoints(endpoints);
    const auto took = Clock::now() - started;
    if (GetParam().winner < 0) {
        const auto& first = endpoints.front();
        const std::string host = first.address().is_v6() ? "[::1]" : "127.0.0.1";
        EXPECT_EQ(dialed.error, "dial tcp " + host + ":" + std::to_string(first.port()) + ": connect: connection refused");
        EXPECT_FALSE(dialed.socket.is_open());
        return;
    }
    ASSERT_EQ(dialed.error, "");
    std::error_code ec;
    EXPECT_EQ(dialed.socket.remote_endpoint(ec), endpoints[static_cast<std::size_t>(GetParam().winner)]);
    if (GetParam().headStart) {
        // The other family started 300 ms in, no sooner and not much
        // later: a head start of 0 or of seconds falls outside.
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 800ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, FamilyRaceTest,
    testing::Values(
        RaceCase{"Ipv6RefusedIpv4Wins", {{true, Target::Refused}, {false, Target::Listening}}, 1, false},
        RaceCase{"Ipv4RefusedIpv6Wins", {{false, Target::Refused}, {true, Target::Listening}}, 1, false},
        RaceCase{"SameFamilyTriedInOrder",
                 {{false, Target::Refused}, {false, Target::Listening}, {true, Target::Refused}}, 1, false},
        RaceCase{"SilentIpv4LosesToIpv6AfterHeadStart", {{false, Target::Stalled}, {true, Target::Listening}}, 1,
                 true},
        RaceCase{"SilentIpv6LosesToIpv4AfterHeadStart", {{true, Target::Stalled}, {false, Target::Listening}}, 1,
                 true},
        RaceCase{"AllRefusedReportsTheFirstFamily",
                 {{true, Target::Refused}, {false, Target::Refused}, {true, Target::Refused}}, -1, false},
        RaceCase{"AllRefusedIpv4First", {{false, Target::Refused}, {true, Target::Refused}}, -1, false}),
    CaseName());

}  // namespace
