// Start-up of the real client: the probe of the local server and what
// reaches a gateway, with a scripted listener standing in for the gateway.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using testing_support::PrintTo;
using Args = std::vector<std::string>;

std::string probeError(const std::string& port)
{
    return "\033[31mError: No local server listening on localhost:" + port + ". Start your server first.\033[0m\n";
}

// True when the peer closes within `limit` without having sent anything.
bool closesWithoutData(int fd, std::chrono::milliseconds limit)
{
    const Drained drained = readUntilClose(fd, limit);
    return drained.eof && drained.bytes.empty();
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
        const int conn = keep(acceptWithin(gateway, scaled(20s)));
        if (conn < 0) return "(no connection to the gateway)";
        return readLineFd(conn, scaled(10s));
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
    EXPECT_TRUE(closesWithoutData(probe, 3s)) << "the probe connection sent data or stayed open";
    EXPECT_EQ(registerLine(), "REGISTER random\n");
    EXPECT_LT(acceptWithin(local, 200ms), 0) << "a second connection reached the local server";
    EXPECT_EQ(client.out.find("No local server"), std::string::npos);
}

// Every address that "localhost" resolves to is tried, in the resolver's
// order: with ::1 first (as on macOS), a server on either loopback alone
// is found.
struct ProbeCase {
    const char* name;
    bool serverOnIpv6;
};

class ProbeTest : public CliTest, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, FindsAServerOnEitherLoopback)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv6First);
    int localPort = 0;
    const int local = keep(listenLoopback(localPort, GetParam().serverOnIpv6));
    ASSERT_GE(local, 0);
    client = startProgram(TUNNEL_BINARY, withGateway({std::to_string(localPort)}));
    EXPECT_EQ(registerLine(), "REGISTER random\n");
    EXPECT_GE(keep(acceptWithin(local, scaled(5s))), 0);
    EXPECT_EQ(client.out.find("No local server"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ipv6First, ProbeTest,
                         testing::Values(ProbeCase{"ServerOnlyOnIpv6", true}, ProbeCase{"ServerOnlyOnIpv4", false}),
                         CaseName());

}  // namespace
