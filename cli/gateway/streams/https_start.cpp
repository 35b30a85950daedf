/*
 * Loads the certificate into a shared state, then opens the https port and serves it with that
 * state. loadTlsOrExit has to come first: startHttps does nothing while the gateway holds no
 * state.
 */
#include "gateway/streams/https_start.hpp"

#include "gateway/streams/https_side.hpp"
#include "gateway/routing/served_hosts.hpp"
#include "gateway/streams/tls_expiry.hpp"
#include "gateway/streams/tls_reload.hpp"
#include "shared/output.hpp"

namespace tunnel {

std::shared_ptr<TlsState> loadTlsOrExit(const Config& config)
{
    if (!tlsEnabled(config)) return nullptr;
    auto state = std::make_shared<TlsState>();
    state->files = {config.tlsCert, config.tlsKey};
    state->domain = config.domain;
    state->firstReloadHold = config.firstReloadHold;
    const UtcSeconds now = utcNow();
    TlsLoad load = loadTlsContext(state->files, state->domain, now);
    if (!load.context) fatalLog(load.problem);
    useContext(*state, std::move(load.context));
    // Stored before the expiry check, which is handed only the state and the time.
    state->notAfter = load.notAfter;
    warnIfExpiring(*state, now);
    return state;
}

void startHttps(EventLoops& loops, Gateway& gateway, Listeners& https)
{
    if (!gateway.tls) return;
    asio::io_context& io = firstLoop(loops);
    Config& config = gateway.config;
    https = openListeners(io, config.listen, config.httpsPort);
    if (!https.error.empty()) fatalLog("Failed to listen: " + https.error);
    // With port 0 configured the system picks one; the log line below and serveHttpsPort both read
    // the bound port from the config.
    config.httpsPort = https.port;
    // Port 443 is left out, 8443 gives "example.com:8443" for the domain example.com.
    const std::string site = urlHost(config.domain, config.httpsPort, true);
    logLine("HTTPS: https://NAME." + site + " and https://" + site + "/developer-tunnels/auth (" +
            listenersText(https) + "); plain HTTP " +
            (config.redirectHttp ? "redirects there" : "serves tunnels too"));
    reloadOnHangUp(io, *gateway.tls);
    checkExpiryEvery(io, *gateway.tls, config.certificateCheck);
    startAccepting(loops, https, gateway, serveHttpsPort);
}

}  // namespace tunnel
