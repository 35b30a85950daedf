/*
 * Drives the control connection as one sequential coroutine, with a detached bridge for each
 * announced connection. runControl passes its own gateway address to connectGateway, which may
 * replace it, so everything that depends on the address comes after that call. registerTunnel and
 * the announcement loop then share one LineReader. Failures during setup go to fatalLog, while a
 * read error after the dashboard is shown only ends the loop.
 */
#include "tunnel/control.hpp"

#include <chrono>

#include "shared/connect.hpp"
#include "shared/error_text.hpp"
#include "shared/escape.hpp"
#include "shared/line_reader.hpp"
#include "shared/output.hpp"
#include "shared/sockets.hpp"
#include "shared/trim.hpp"
#include "tunnel/bridge.hpp"
#include "tunnel/dashboard.hpp"
#include "tunnel/deployment.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

// Given to each attempt separately, so the default gateway and the fallback each get their own
// three seconds.
constexpr auto gatewayConnectLimit = std::chrono::seconds(3);

// Connects to the gateway, falling back once to the local gateway when the
// default gateway cannot be reached. May change `gatewayAddress`.
Task<Socket> connectGateway(std::string& gatewayAddress)
{
    printOut(concat({color::cyan, "Connecting to Tarvelune Tunnel Gateway at ", gatewayAddress, "...", color::reset, "\n"}));
    Dialed dialed = co_await connectTo(gatewayAddress, gatewayConnectLimit);
    // The comparison is on the exact text, so any other gateway address gets a single attempt.
    if (!dialed.error.empty() && gatewayAddress == defaultGatewayAddress) {
        printOut(concat({color::yellow, "Gateway ", defaultGatewayAddress, " unreachable. Falling back to local gateway ",
                         localGatewayAddress, "...", color::reset, "\n"}));
        // This writes through to the caller's settings, so the authorization host, the public
        // domain and every later bridge follow the gateway that was really reached.
        gatewayAddress = localGatewayAddress;
        dialed = co_await connectTo(gatewayAddress, gatewayConnectLimit);
    }
    // After a fallback the error is that of the second attempt. The move below relies on this call
    // not returning.
    if (!dialed.error.empty()) fatalLog("Failed to connect to gateway: " + dialed.error);
    co_return std::move(dialed.socket);
}

// Keeps both endpoints beside the stream, because a socket may no longer be able to name its peer
// once the connection has failed and the error text needs them.
struct ControlLink {
    Stream stream;
    Endpoint local;
    Endpoint remote;
};

std::string readErrorText(const ControlLink& link, const std::error_code& ec)
{
    return ioErrorText("read", link.local, link.remote, ec);
}

// Registers and waits for approval when asked; returns the assigned
// subdomain or exits.
Task<std::string> registerTunnel(ControlLink& link, LineReader& reader, const Settings& settings,
                                 std::string_view gatewayAddress)
{
    std::error_code ignored;
    const std::string registerLine = buildRegisterLine(settings.subdomain, settings.token);
    co_await writeAll(link.stream, asio::buffer(registerLine));
    LineRead reply = co_await readLine(reader);
    if (reply.ec) fatalLog("Failed to read registration response: " + readErrorText(link, reply.ec));
    std::string answer(trimmedLine(reply.line));

    // The session is a view into `answer`, so it has to be used before `answer` is overwritten at
    // the end of this block.
    if (auto session = pendingAuthSession(answer)) {
        const std::string_view host = isLocalMode(gatewayAddress) ? localAuthorizationHost : publicWebDomain;
        printOut(concat({"\n", color::yellow, "To authorize this tunnel, please visit the following URL in your browser:",
                         color::reset, "\n"}));
        printOut(concat({color::cyanUnderlined, "http://", host, "/developer-tunnels/auth?session=",
                         terminalSafe(*session), color::reset, "\n\n"}));
        printOut("Waiting for authorization from website...\n");
        reply = co_await readLine(reader);
        if (reply.ec) fatalLog("Failed to read response after authorization: " + readErrorText(link, reply.ec));
        answer = trimmedLine(reply.line);
    }
    // Judges whichever reply came last: the first one, or the one after approval. A second
    // PENDING_AUTH is not waited for again and counts as a failed registration.
    auto subdomain = successSubdomain(answer);
    if (!subdomain) fatalLog(concat({color::red, "Registration failed: ", terminalSafe(answer), color::reset}));
    co_return std::string(*subdomain);
}

}  // namespace

bool isLocalMode(std::string_view gatewayAddress)
{
    return gatewayAddress.find("localhost") != std::string_view::npos ||
           gatewayAddress.find("127.0.0.1") != std::string_view::npos;
}

Task<void> runControl(Settings settings)
{
    auto ex = co_await asio::this_coro::executor;
    // Kept out of the braced initializer: GCC 12 mishandles the lifetime of
    // a co_await result inside one.
    Socket socket = co_await connectGateway(settings.gatewayAddress);
    ControlLink link{Stream(std::move(socket)), {}, {}};
    std::error_code ignored;
    // With an error code passed in, a failed lookup leaves a default endpoint instead of throwing;
    // only the wording of messages depends on it.
    link.local = link.stream.socket.local_endpoint(ignored);
    link.remote = link.stream.socket.remote_endpoint(ignored);

    LineReader reader{&link.stream};
    const std::string subdomain = co_await registerTunnel(link, reader, settings, settings.gatewayAddress);
    const std::string_view baseDomain = isLocalMode(settings.gatewayAddress) ? localPublicDomain : publicWebDomain;
    showDashboard(subdomain, baseDomain, settings.localAddress);

    for (;;) {
        LineRead announcement = co_await readLine(reader);
        if (announcement.ec) {
            logLine(concat({color::red, "Disconnected from gateway: ", readErrorText(link, announcement.ec), color::reset}));
            break;
        }
        // Any line that does not start with the OPEN keyword is skipped and the loop reads on.
        if (auto id = openConnectionId(trimmedLine(announcement.line))) {
            // The id is copied because it views a line that dies with this iteration, while the
            // bridge runs on beside the loop.
            asio::co_spawn(ex, handleProxyRequest(settings.gatewayAddress, settings.localAddress, std::string(*id)),
                           asio::detached);
        }
    }
    closeStream(link.stream);
}

}  // namespace tunnel
