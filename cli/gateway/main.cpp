// tarvelune-gateway: a small tunnel gateway, so the client can be used and
// tested end to end without the real service, on one machine or on a
// public host of one's own. Tunnel clients connect to the control port, the
// developer approves tunnels on the web port, and public requests to
// http://NAME.localhost:PORT reach the tunnel NAME. With -domain, requests
// to http://NAME.DOMAIN reach it too, and the public port shows the
// approval page at http://DOMAIN/developer-tunnels/auth, where a client
// built for that domain sends its developer. Tokens may come from the
// command line, a file or the environment; approving a tunnel on the page
// takes one of them.
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/approval/approval_page.hpp"
#include "gateway/config.hpp"
#include "gateway/tunnels/control_side.hpp"
#include "gateway/gateway.hpp"
#include "gateway/monitoring/admin_side.hpp"
#include "gateway/streams/https_start.hpp"
#include "gateway/streams/listener.hpp"
#include "gateway/routing/public_side.hpp"
#include "gateway/routing/served_hosts.hpp"
#include "shared/open_files.hpp"
#include "shared/output.hpp"

namespace {

using namespace tunnel;

Listeners listenOrExit(asio::io_context& io, const std::vector<std::string>& addresses, unsigned short port)
{
    Listeners listeners = openListeners(io, addresses, port);
    if (!listeners.error.empty()) fatalLog("Failed to listen: " + listeners.error);
    return listeners;
}

std::string plural(std::size_t count, std::string_view word)
{
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

void logStart(const Gateway& gateway, const Listeners& control, const Listeners& web, const Listeners& pub)
{
    const Config& config = gateway.config;
    logLine("Control port: " + listenersText(control));
    logLine("Approval page: http://localhost:" + std::to_string(config.webPort) + "/developer-tunnels/auth (" +
            listenersText(web) + ")");
    std::string urls = "http://NAME.localhost:" + std::to_string(config.publicPort);
    if (!config.domain.empty()) urls += " and http://NAME." + urlHost(config.domain, config.publicPort);
    logLine("Public URLs: " + urls + " (" + listenersText(pub) + ")");
    if (!config.domain.empty())
        logLine("Approval page on the public port: http://" + urlHost(config.domain, config.publicPort) +
                "/developer-tunnels/auth");
    logLine("At most " + plural(gateway.connections.max, "connection") + " open at once");
    if (config.tokens.empty()) {
        logLine("Registrations need no token");
    } else {
        logLine("Registrations need one of " + plural(config.tokens.size(), "token") +
                " or approval on the approval page within " + durationText(config.approvalTimeout));
    }
}

// Off unless -admin names an address (a loopback one: see config.cpp).
void startAdmin(asio::io_context& io, Gateway& gateway, Listeners& admin)
{
    Config& config = gateway.config;
    if (config.adminAddress.empty()) return;
    admin = listenOrExit(io, {config.adminAddress}, config.adminPort);
    config.adminPort = admin.port;
    const std::string site = "http://" + listenersText(admin);
    logLine("Admin listener: " + site + "/metrics and " + site + "/tunnels");
    startAccepting(admin, gateway, serveAdminPort);
}

}  // namespace

int main(int argc, char** argv)
{
    setUpOutput();
    raiseOpenFilesLimit();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const char* environmentTokens = std::getenv(tokensVariable);
    ConfigParse parsed = parseConfig(argc > 0 ? argv[0] : "", args, environmentTokens ? environmentTokens : "");
    for (const auto& piece : parsed.errorWrites) printErr(piece);
    if (!parsed.output.empty()) printOut(parsed.output);
    if (parsed.exitStatus) return *parsed.exitStatus;

    asio::io_context io(1);
    std::shared_ptr<TlsState> tls = loadTlsOrExit(*parsed.config);
    Gateway gateway{std::move(*parsed.config), {}, {}, {}, std::move(tls)};
    gateway.limits.caps = limitCaps(gateway.config);
    gateway.connections.max = connectionCapFor(gateway.config.maxConnections);
    const Config& config = gateway.config;
    Listeners control = listenOrExit(io, config.listen, config.controlPort);
    Listeners web = listenOrExit(io, loopbackAddresses(config.listen), config.webPort);
    Listeners pub = listenOrExit(io, config.listen, config.publicPort);
    gateway.config.controlPort = control.port;
    gateway.config.webPort = web.port;
    gateway.config.publicPort = pub.port;
    Listeners https;
    startHttps(io, gateway, https);
    Listeners admin;
    startAdmin(io, gateway, admin);
    logStart(gateway, control, web, pub);

    startAccepting(control, gateway, serveControlPort);
    startAccepting(web, gateway, serveApprovalPage);
    startAccepting(pub, gateway, servePublicPort);
    io.run();
    return 0;
}
