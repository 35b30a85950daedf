// The development gateway as the integration tests run it: on ports of its
// own choosing, which its start-up log names.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sockets.hpp"

namespace testing_support {

struct LocalGateway {
    Process process;
    int controlPort = -1;
    int webPort = -1;
    int publicPort = -1;  // -1 each when the gateway did not start in time
};

// Starts it with `options` after the three ports, waits for its start-up
// log and reads the ports from it. With limits on open files, it starts
// with those (see startProgram).
LocalGateway startLocalGateway(const std::vector<std::string>& options = {}, unsigned long openFilesSoftLimit = 0,
                               unsigned long openFilesHardLimit = 0);

// A request head (ending in its empty line) as the gateway passes it on
// from a visitor at `visitor`: with the forwarded headers before the end.
std::string withForwardedHeaders(const std::string& head, const std::string& visitor = "127.0.0.1");

// A tunnel client played over raw sockets, so a test sees the exact bytes
// a tunnel receives: the control connection of `name`, which the gateway
// must put online at once.
OwnedFd registerRawTunnel(int controlPort, const std::string& name);

// The data connection, identified, for the next announcement on `control`
// (on a node of a fleet, the id names the node after a dot).
OwnedFd acceptAnnounced(int controlPort, int control);

}  // namespace testing_support
