// Start-up of the real client: the probe of the local server and what
// reaches a gateway, with a scripted listener standing in for the gateway.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

// Failure messages name a table row by its name rather than by its bytes.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

using namespace std::chrono_literals;
using namespace testing_support;
using Args = std::vector<std::string>;

std::string probeError(const std::string& port)
{
    return "\033[31mError: No local server listening on localhost:" + port + ". Start your server first.\033[0m\n";
}

// True when the peer closes within `limit` without having sent anything.
bool closesWithoutData(int fd, std::chrono::milliseconds limit)
{
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

bool localhostHasIpv6()
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo("localhost", "80", &hints, &list) != 0) return false;
    ::freeaddrinfo(list);
    return true;
}

class CliTest : public testing::Test {
protected:
    void SetUp() override
    {
        gateway = listenLoopback(gatewayPort);
        ASSERT_GE(gateway, 0);
    }

    void TearDown() override
    {
        stopProgram(client);
        for (int fd : fds) ::close(fd);
        ::close(gateway);
    }

    int keep(int fd)
    {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }

    Args withGateway(const Args& rest) const
    {
        Args args{"-gateway", "127.0.0.1:" + std::to_string(gatewayPort)};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }

    // The first line the client sends to the gateway.
    std::string registerLine()
    {
        const int conn = keep(acceptWithin(gateway, 20s));
        if (conn < 0) return "(no connection to the gateway)";
        return readLineFd(conn, 10s);
    }

    int gateway = -1;
    int gatewayPort = 0;
    Process client;
    std::vector<int> fds;
};

TEST_F(CliTest, NothingListeningFailsTheProbeAndLeavesTheGatewayAlone)
{
    const std::string port = std::to_string(freePort());
    auto r = runProgram(TUNNEL_BINARY, withGateway({port}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, probeError(port));
    EXPECT_EQ(r.err, "");
    EXPECT_LT(acceptWithin(gateway, 200ms), 0) << "the gateway was contacted";
}

// The probe connects once and closes at once, writing nothing, and all of
// that before the gateway hears from the client.
TEST_F(CliTest, ProbeOpensAndClosesOneConnectionBeforeTheGateway)
{
    int localPort = 0;
    const int local = keep(listenLoopback(localPort));
    ASSERT_GE(local, 0);
    client = startProgram(TUNNEL_BINARY, withGateway({std::to_string(localPort)}));

    pollfd both[2] = {{local, POLLIN, 0}, {gateway, POLLIN, 0}};
    ASSERT_GT(::poll(both, 2, 20000), 0) << "neither the local server nor the gateway was contacted";
    ASSERT_TRUE(both[0].revents & POLLIN) << "the gateway was contacted before the local server";

    const int probe = keep(::accept(local, nullptr, nullptr));
    ASSERT_GE(probe, 0);
    EXPECT_TRUE(closesWithoutData(probe, 10s)) << "the probe connection sent data or stayed open";
    EXPECT_EQ(registerLine(), "REGISTER random\n");
    EXPECT_LT(acceptWithin(local, 200ms), 0) << "a second connection reached the local server";
    EXPECT_EQ(client.out.find("No local server"), std::string::npos);
}

// What the options make of the line sent to the gateway; the words after
// the port are never parsed.
struct RegisterCase {
    const char* name;
    Args before;  // before the port
    Args after;   // after the port
    std::string line;
};

class RegisterTest : public CliTest, public testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterTest, GatewayReceives)
{
    int localPort = 0;
    ASSERT_GE(keep(listenLoopback(localPort)), 0);
    Args args = GetParam().before;
    args.push_back(std::to_string(localPort));
    args.insert(args.end(), GetParam().after.begin(), GetParam().after.end());
    client = startProgram(TUNNEL_BINARY, withGateway(args));
    EXPECT_EQ(registerLine(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RegisterTest,
    testing::Values(RegisterCase{"Defaults", {}, {}, "REGISTER random\n"},
                    RegisterCase{"TokenSeparate", {"-token", "tvt_abcde"}, {}, "REGISTER random token=tvt_abcde\n"},
                    RegisterCase{"TokenWithEquals", {"--token=tvt_abcde"}, {}, "REGISTER random token=tvt_abcde\n"},
                    RegisterCase{"SubdomainTwiceLastWins", {"-subdomain", "one", "-subdomain=two"}, {},
                                 "REGISTER two\n"},
                    RegisterCase{"SubdomainLooksLikeAnOption", {"-subdomain", "-token"}, {}, "REGISTER -token\n"},
                    RegisterCase{"EmptySubdomain", {"-subdomain="}, {}, "REGISTER \n"},
                    RegisterCase{"TokenAfterThePortIsIgnored", {}, {"-token", "x", "extra"}, "REGISTER random\n"},
                    RegisterCase{"PortAfterDoubleDash", {"-subdomain", "app", "--"}, {"-h"}, "REGISTER app\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every address that "localhost" resolves to is tried, so a server on the
// IPv6 loopback alone is found when the resolver offers ::1.
TEST_F(CliTest, ProbeFindsAServerOnlyOnTheIpv6Loopback)
{
    int localPort = 0;
    const int local = keep(listenLoopback(localPort, true));
    if (local < 0) GTEST_SKIP() << "no IPv6 loopback here";
    if (!localhostHasIpv6())
        GTEST_SKIP() << "localhost does not resolve to ::1 on this machine (only IPv4 in its hosts file)";
    ASSERT_FALSE(isListening(localPort)) << "the port is taken on 127.0.0.1 too";
    client = startProgram(TUNNEL_BINARY, withGateway({std::to_string(localPort)}));
    EXPECT_EQ(registerLine(), "REGISTER random\n");
    EXPECT_GE(keep(acceptWithin(local, 5s)), 0);
}

}  // namespace
