/*
 * Starts the gateway program and learns its ports from its log, then plays a tunnel client by
 * hand. A raw client first registers a name on the control connection, then answers each OPEN line
 * there with a new connection that sends DATA and the same id.
 */
#include "support/local_gateway.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/time_scale.hpp"

namespace testing_support {

LocalGateway startLocalGateway(const std::vector<std::string>& options, unsigned long openFilesSoftLimit,
                               unsigned long openFilesHardLimit)
{
    // Port 0 lets the system choose, so gateways of parallel tests do not collide.
    std::vector<std::string> args{"-control", "0", "-web", "0", "-public", "0"};
    args.insert(args.end(), options.begin(), options.end());
    LocalGateway gateway{
        startProgram(GATEWAY_BINARY, args, "", openFilesSoftLimit, OutputKind::pipe, openFilesHardLimit)};
    // The ports are read only after this line has been logged; without it they stay -1.
    if (!waitForOutput(gateway.process, "Registrations need", scaled(std::chrono::seconds(10)), true)) return gateway;
    const std::string& log = gateway.process.err;
    gateway.controlPort = loggedPort(log, "Control port: 127\\.0\\.0\\.1:");
    gateway.webPort = loggedPort(log, "Approval page: http://localhost:");
    // NAME.localhost:PORT, or NAME.DOMAIN:PORT with -domain.
    gateway.publicPort = loggedPort(log, "Public URLs: http://NAME\\.[^ :]+:");
    return gateway;
}

std::string withForwardedHeaders(const std::string& head, const std::string& visitor)
{
    // Drops the final "\r\n" of the empty line, keeping the one that ends the last header, then
    // adds the two headers and a new empty line.
    return head.substr(0, head.size() - 2) + "X-Forwarded-For: " + visitor + "\r\nX-Forwarded-Proto: http\r\n\r\n";
}

OwnedFd registerRawTunnel(int controlPort, const std::string& name)
{
    OwnedFd control(connectLoopback(controlPort));
    sendAll(control.fd, "REGISTER " + name + "\n");
    EXPECT_EQ(readLineFd(control.fd), "SUCCESS " + name + "\n");
    return control;
}

OwnedFd acceptAnnounced(int controlPort, int control)
{
    const std::string line = readLineFd(control);
    const bool announced = std::regex_match(line, std::regex("OPEN [0-9a-f]{32}(\\.[A-Za-z0-9._-]+)?\n"));
    EXPECT_TRUE(announced) << line;
    if (!announced) return OwnedFd();
    OwnedFd data(connectLoopback(controlPort));
    // "OPEN " is five characters long, so substr(5) leaves the id with its newline, which ends the
    // DATA line as well.
    sendAll(data.fd, "DATA " + line.substr(5));
    return data;
}

}  // namespace testing_support
