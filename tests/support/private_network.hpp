// A network and mount namespace of the test process's own: a loopback
// interface nobody else uses, so fixed ports such as 8081 are free, and a
// hosts file each test chooses, so "localhost" resolves the way the test
// needs. Entering it takes root (unshare -n -m); where it cannot be had
// (not root, macOS) the tests that need it skip with the reason, and under
// CI=true such a skip fails the run instead.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

enum class Hosts {
    ipv4Only,   // localhost is 127.0.0.1 only
    ipv6First,  // localhost is ::1, then 127.0.0.1 (as on macOS)
};

// Enters the namespace; main calls it before anything else runs, while
// the process still has a single thread. Names resolve from the hosts file
// alone there, and it starts out as Hosts::ipv4Only.
void enterPrivateNetwork();

// Puts `hosts` in place and checks that the resolver answers as the
// variant says; empty when all is ready, otherwise why it is not.
std::string usePrivateNetwork(Hosts hosts);

// Takes the IPv6 loopback away (`present` false) or gives it back, as on
// a machine without IPv6; empty when done, otherwise why not. Only inside
// the private network.
std::string setIpv6Loopback(bool present);

// An address of the private network that is not a loopback address, as a
// public host's own address would be: 192.0.2.10 (a documentation
// address), added (`present` true) or taken away again; empty when done,
// otherwise why not. Only inside the private network.
inline constexpr const char* outsideAddress = "192.0.2.10";
std::string setOutsideAddress(bool present);

// Makes the private network's TCP buffers as small as the system allows
// (`small` true), so that a peer that stops reading holds a writer back
// after a few kilobytes, or puts the sizes back as they were; empty when
// done, otherwise why not. Only inside the private network.
std::string setSmallSocketBuffers(bool small);

// Undoes a change to the private network when the test ends, so the next
// test of the program finds it as it was: `undo` returns what the setter
// returns, empty when done.
struct UndoAtEnd {
    explicit UndoAtEnd(std::function<std::string()> then) : undo(std::move(then)) {}
    UndoAtEnd(const UndoAtEnd&) = delete;
    UndoAtEnd& operator=(const UndoAtEnd&) = delete;
    ~UndoAtEnd() { EXPECT_EQ(undo(), ""); }
    std::function<std::string()> undo;
};

// True when the run is CI's (CI=true) or scripts/test's full run
// (TUNNEL_FULL_RUN=1), where nothing may be skipped for want of a port, an
// address family, a name resolution or a browser.
bool underCi();

}  // namespace testing_support

// For the start of a test (or its SetUp): the private network with `hosts`
// in place, or the test ends here, skipped, or failed under CI.
#define REQUIRE_PRIVATE_NETWORK(hosts)                                                          \
    do {                                                                                      \
        const std::string privateNetworkMissing = ::testing_support::usePrivateNetwork(hosts); \
        if (!privateNetworkMissing.empty()) {                                                 \
            if (::testing_support::underCi()) FAIL() << privateNetworkMissing << " (CI=true)";  \
            GTEST_SKIP() << privateNetworkMissing;                                            \
        }                                                                                     \
    } while (false)
