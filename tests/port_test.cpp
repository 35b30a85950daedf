// A mistyped port must never reach a service the developer did not name:
// the system resolver keeps only the low 16 bits of a numeric port, so
// 99999 would be port 34463.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "shared/connect.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing_support::PrintTo;

// The address is taken by value, so the coroutine's frame owns its text across every suspension.
// The result goes out through a reference, which must stay alive while the context runs.
tunnel::Task<void> dialInto(std::optional<tunnel::Dialed>& out, std::string address)
{
    out.emplace(co_await tunnel::connectTo(std::move(address)));
}

// Runs one dial to its end on a context of its own. An empty string means the dial reported no
// error.
std::string dialError(const std::string& address)
{
    asio::io_context io;
    std::optional<tunnel::Dialed> dialed;
    asio::co_spawn(io, dialInto(dialed, address), asio::detached);
    // Returns as soon as the dial has finished, so 20 s is only the upper limit.
    io.run_for(20s);
    // The optional is still empty if time ran out or the coroutine threw, since asio::detached
    // drops the exception.
    return dialed ? dialed->error : "did not finish";
}

struct WrappingPort {
    const char* name;
    std::string port;
};

class WrappingPortTest : public testing::TestWithParam<WrappingPort> {};

TEST_P(WrappingPortTest, FailsWithoutDialing)
{
    // A name and a numeric address must fail alike. The message quotes the port exactly as typed,
    // so " 99999" leaves two spaces after "address".
    for (const std::string host : {"localhost", "127.0.0.1"})
        EXPECT_EQ(dialError(host + ":" + GetParam().port), "dial tcp: address " + GetParam().port + ": invalid port")
            << host;
}

// Cut to 16 bits, these would turn into usable numbers: 65536 gives 0, -1 gives 65535, and
// 18446744073709551617, which is 2^64 + 1, gives 1.
INSTANTIATE_TEST_SUITE_P(Ports, WrappingPortTest,
                         testing::Values(WrappingPort{"AboveTheRange", "99999"},
                                         WrappingPort{"JustAboveTheRange", "65536"},
                                         WrappingPort{"Negative", "-1"},
                                         WrappingPort{"SignedAboveTheRange", "+99999"},
                                         WrappingPort{"SpaceBeforeIt", " 99999"},
                                         WrappingPort{"BeyondSixtyFourBits", "18446744073709551617"}),
                         CaseName{});

// What the resolver reads as the very number typed still reaches it.
TEST(PortTextTest, SpellingsOfTheSamePortStillConnect)
{
    int port = 0;
    OwnedFd listener(listenLoopback(port));
    ASSERT_GE(listener.fd, 0);
    const std::string number = std::to_string(port);
    // The leading zero must not make the number octal.
    for (const std::string& text : {number, "0" + number, "+" + number})
        EXPECT_EQ(dialError("localhost:" + text), "") << text;
    // 65535 is the highest valid port. Whether something listens there doesn't matter, only that
    // the number itself isn't refused.
    EXPECT_NE(dialError("127.0.0.1:65535"), "dial tcp: address 65535: invalid port");
}

// Port 34463 is where 99999 would land: a listener there, on a loopback of
// the test's own, must see no connection.
OwnedFd listenOnWrappedPort()
{
    int port = 34463;
    return OwnedFd(listenLoopback(port));
}

TEST(PortTextTest, ProbeOfAPortAboveTheRangeReachesNothing)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    OwnedFd wrapped = listenOnWrappedPort();
    // Without this listener the last check would pass for the wrong reason.
    ASSERT_GE(wrapped.fd, 0);
    RunResult run = runProgram(TUNNEL_BINARY, {"99999"});
    EXPECT_EQ(run.out, "\033[31mError: No local server listening on localhost:99999. Start your server first.\033[0m\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    // No wait is needed: the client has exited, and a connection it had made would already be
    // queued on the listener.
    EXPECT_LT(acceptWithin(wrapped.fd, 0ms), 0) << "a connection reached port 34463";
}

TEST(PortTextTest, GatewayPortAboveTheRangeReachesNothing)
{
    REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    OwnedFd wrapped = listenOnWrappedPort();
    ASSERT_GE(wrapped.fd, 0);
    int localPort = 0;
    // The client probes the local port before it turns to the gateway, so something must listen
    // here or the run would end at that earlier error.
    OwnedFd local(listenLoopback(localPort));
    ASSERT_GE(local.fd, 0);
    RunResult run = runProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:99999", std::to_string(localPort)});
    // The address is announced before its port is refused, hence this line on stdout and the
    // failure in the log on stderr.
    EXPECT_EQ(run.out, "\033[36mConnecting to Tarvelune Tunnel Gateway at 127.0.0.1:99999...\033[0m\n");
    EXPECT_EQ(maskLogTimes(run.err), "<time> Failed to connect to gateway: dial tcp: address 99999: invalid port\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(acceptWithin(wrapped.fd, 0ms), 0) << "a connection reached port 34463";
}

}  // namespace
