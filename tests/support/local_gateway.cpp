#include "support/local_gateway.hpp"

namespace testing_support {

LocalGateway startLocalGateway(const std::vector<std::string>& options)
{
    std::vector<std::string> args{"-control", "0", "-web", "0", "-public", "0"};
    args.insert(args.end(), options.begin(), options.end());
    LocalGateway gateway{startProgram(GATEWAY_BINARY, args)};
    if (!waitForOutput(gateway.process, "Registrations need", std::chrono::seconds(10), true)) return gateway;
    const std::string& log = gateway.process.err;
    gateway.controlPort = loggedPort(log, "Control port: 127\\.0\\.0\\.1:");
    gateway.webPort = loggedPort(log, "Approval page: http://localhost:");
    gateway.publicPort = loggedPort(log, "Public URLs: http://NAME\\.localhost:");
    return gateway;
}

std::string withForwardedHeaders(const std::string& head, const std::string& visitor)
{
    return head.substr(0, head.size() - 2) + "X-Forwarded-For: " + visitor + "\r\nX-Forwarded-Proto: http\r\n\r\n";
}

}  // namespace testing_support
