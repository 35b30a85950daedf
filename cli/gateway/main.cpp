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
#include "gateway/approval/tokens_reload.hpp"
#include "gateway/config.hpp"
#include "gateway/drain.hpp"
#include "gateway/fleet/fleet.hpp"
#include "gateway/fleet/node_lease.hpp"
#include "gateway/tunnels/control_side.hpp"
#include "gateway/gateway.hpp"
#include "gateway/monitoring/admin_side.hpp"
#include "gateway/streams/event_loops.hpp"
#include "gateway/streams/https_start.hpp"
#include "gateway/streams/listener.hpp"
#include "gateway/routing/peer_side.hpp"
#include "gateway/routing/public_side.hpp"
#include "gateway/routing/served_hosts.hpp"
#include "shared/connect.hpp"
#include "shared/open_files.hpp"
#include "shared/output.hpp"

namespace {

using namespace tunnel;

Listeners listenOrExit(asio::io_context& io, const std::vector<std::string>& addresses, unsigned short port,
                       std::string_view why = {})
{
    Listeners listeners = openListeners(io, addresses, port);
    if (!listeners.error.empty()) fatalLog("Failed to listen: " + listeners.error + std::string(why));
    return listeners;
}

// The approval page's port, when it opens: 3000 by default, which a dev
// server may hold, so a failure says what the port is for and how to move it.
Listeners listenForPage(asio::io_context& io, const Config& config)
{
    if (!config.webListens) return {};
    const std::string port = std::to_string(config.webPort);
    return listenOrExit(io, loopbackAddresses(config.listen), config.webPort,
                        " (port " + port + " is the approval page's, where tunnels that come without a token wait "
                        "for approval: free it, or move the page with -web PORT; clients in local mode link to "
                        "port 3000, so open the page on the new port yourself)");
}

std::string plural(std::size_t count, std::string_view word)
{
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

void logStart(const Gateway& gateway, const Listeners& control, const Listeners& web, const Listeners& pub,
              std::size_t threads)
{
    const Config& config = gateway.config;
    logLine("Control port: " + listenersText(control));
    if (config.webListens)
        logLine("Approval page: http://localhost:" + std::to_string(config.webPort) + "/developer-tunnels/auth (" +
                listenersText(web) + ")");
    else
        logLine("Approval page: not opened, as registrations need no token (-web PORT opens it)");
    // On a public host the domain's URLs are the public ones; NAME.localhost
    // reaches a tunnel only from the host itself.
    if (config.domain.empty())
        logLine("Public URLs: http://NAME.localhost:" + std::to_string(config.publicPort) + " (" +
                listenersText(pub) + ")");
    else
        logLine("Public URLs: http://NAME." + urlHost(config.domain, config.publicPort) + " (" + listenersText(pub) +
                "); on this host itself also http://NAME." + urlHost("localhost", config.publicPort));
    if (!config.domain.empty())
        logLine("Approval page on the public port: http://" + urlHost(config.domain, config.publicPort) +
                "/developer-tunnels/auth");
    logLine("At most " + plural(gateway.connections.max, "connection") + " open at once");
    logLine("Connections served on " + plural(threads, "thread"));
    if (config.tokens.empty()) {
        logLine("Registrations need no token");
    } else {
        logLine("Registrations need one of " + plural(config.tokens.size(), "token") +
                " or approval on the approval page within " + durationText(config.approvalTimeout));
    }
}

// Off unless -admin names an address (a loopback one: see config.cpp).
void startAdmin(EventLoops& loops, Gateway& gateway, Listeners& admin)
{
    Config& config = gateway.config;
    if (config.adminAddress.empty()) return;
    admin = listenOrExit(firstLoop(loops), {config.adminAddress}, config.adminPort);
    config.adminPort = admin.port;
    const std::string site = "http://" + listenersText(admin);
    logLine("Admin listener: " + site + "/metrics and " + site + "/tunnels");
    startAccepting(loops, admin, gateway, serveAdminPort);
}

// With -etcd: the names go through the fleet's store, whose link runs on
// the first loop; the lease is asked for at once, and registrations are
// refused until the store grants it (the gateway starts even while the
// store is away).
void joinFleet(asio::io_context& io, Gateway& gateway)
{
    const FleetSettings& settings = gateway.config.fleet;
    if (settings.endpoints.empty()) return;
    gateway.names.fleet = std::make_shared<Fleet>(io.get_executor(), settings);
    gateway.names.fleet->link.metrics = &gateway.metrics;
    // Before any loop runs: no lock is needed yet.
    gateway.names.registry.idSuffix = "." + settings.node;
    std::string urls;
    for (const auto& endpoint : settings.endpoints) {
        if (!urls.empty()) urls += ',';
        urls += endpointUrl(endpoint);
    }
    logLine("Fleet: node " + settings.node + " joins with the name store at " + urls + " (lease TTL " +
            std::to_string(settings.leaseTtl.count()) + "s" +
            (settings.peer.empty() ? std::string(")") : "; other nodes reach it at " + settings.peer + ")"));
    keepNodeLease(gateway.names);
}

// With -peer: the port where the fleet's other nodes bring the visitors of
// the tunnels online here, on the address -peer names (on those of -listen
// when it names a host). Opened before the node joins, so that port 0 is
// advertised as the port it picked.
void openPeerPort(EventLoops& loops, Gateway& gateway, Listeners& peer)
{
    FleetSettings& settings = gateway.config.fleet;
    if (settings.peer.empty()) return;
    const HostPort split = splitHostPort(settings.peer);
    std::error_code ec;
    (void)asio::ip::make_address(split.host, ec);
    const std::vector<std::string> addresses = ec ? gateway.config.listen : std::vector<std::string>{split.host};
    peer = listenOrExit(firstLoop(loops), addresses, *parsePort(split.port), " (the peer port of -peer)");
    const bool v6 = split.host.find(':') != std::string::npos;
    settings.peer = (v6 ? "[" + split.host + "]" : split.host) + ":" + std::to_string(peer.port);
    logLine("Peer port for the fleet's other nodes: " + listenersText(peer));
    startAccepting(loops, peer, gateway, servePeerPort);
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

    EventLoops loops = makeEventLoops(parsed.config->threads);
    asio::io_context& io = firstLoop(loops);
    std::shared_ptr<TlsState> tls = loadTlsOrExit(*parsed.config);
    Gateway gateway{std::move(*parsed.config), {}, {}, {}, std::move(tls)};
    gateway.limits.caps = limitCaps(gateway.config);
    useTokens(gateway.tokens, gateway.config.tokens);
    gateway.connections.max = connectionCapFor(gateway.config.maxConnections);
    gateway.limits.caps.openPerAddress = addressShareOf(gateway.connections.max);
    const Config& config = gateway.config;
    Listeners control = listenOrExit(io, config.listen, config.controlPort);
    Listeners web = listenForPage(io, config);
    Listeners pub = listenOrExit(io, config.listen, config.publicPort);
    gateway.config.controlPort = control.port;
    if (config.webListens) gateway.config.webPort = web.port;
    gateway.config.publicPort = pub.port;
    Listeners https;
    startHttps(loops, gateway, https);
    Listeners admin;
    startAdmin(loops, gateway, admin);
    reloadTokensOnHangUp(io, gateway);
    drainOnSignal(loops, gateway);
    Listeners peer;
    openPeerPort(loops, gateway, peer);
    joinFleet(io, gateway);
    startAccepting(loops, control, gateway, serveControlPort);
    startAccepting(loops, web, gateway, serveApprovalPage);
    startAccepting(loops, pub, gateway, servePublicPort);
    // Last: the tests take the log for a sign that every descriptor the
    // gateway keeps is open.
    logStart(gateway, control, web, pub, loops.loops.size());
    runEventLoops(loops);
    return 0;
}
