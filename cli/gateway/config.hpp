// The gateway's command line: ports, listen addresses, tokens and limits.
// Tokens can also come from a file or from the environment, so they need
// not show in the process list.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/fleet/fleet_settings.hpp"
#include "gateway/limits/address_ranges.hpp"
#include "shared/options.hpp"

namespace tunnel {

struct Config {
    std::vector<std::string> listen;  // numeric addresses
    unsigned short controlPort = 8081;
    unsigned short webPort = 3000;
    // The approval page's own port opens only where a tunnel may wait for
    // approval (tokens are set) or -web asks for it: a local gateway
    // without tokens leaves 3000, the port most dev servers use, free.
    bool webListens = false;
    unsigned short publicPort = 8080;
    std::vector<std::string> tokens;  // at the start; empty: every registration succeeds at once
    std::vector<std::string> tokensBesideFile;  // from -tokens and the environment, kept on a reload
    std::string tokensFile;                     // read again on SIGHUP; empty: none
    std::string domain;               // served besides localhost; may be empty
    std::chrono::milliseconds dataWait{10000};
    std::chrono::milliseconds approvalTimeout{600000};  // how long a registration waits for approval
    // How long a peer may take to send what it must send first: a public
    // connection its request head, a control connection its first line (one
    // that says nothing is not a tunnel client), a browser its request to
    // the approval page (it sends it all at once). Not options: only the
    // tests set them, through testTimeoutsVariable.
    // Each counts from the accept, a TLS handshake included; the first byte
    // must come within firstByteTime whatever the port.
    std::chrono::milliseconds headTime{30000};
    std::chrono::milliseconds firstLineTime{30000};
    std::chrono::milliseconds pageTime{30000};
    std::chrono::milliseconds firstByteTime{10000};
    // Established public connections (see the options' help for why these
    // numbers): idle between requests; a request body or an answer owed in
    // which nothing moves, or an upgraded connection silent both ways; a
    // write the other side does not take.
    std::chrono::milliseconds idleTime{75000};
    std::chrono::milliseconds stallTime{300000};
    std::chrono::milliseconds writeTime{60000};
    // How long a drain (on SIGTERM or SIGINT) waits for the connections
    // still open before the gateway exits (see the option's help).
    std::chrono::milliseconds drainTimeout{25000};
    // Reverse proxies whose X-Forwarded-For names the visitor.
    std::vector<AddressRange> trustedProxies;
    // How often the certificate in use is checked for its coming end. Not an
    // option either: a test sets it to see the check come again.
    std::chrono::milliseconds certificateCheck{std::chrono::hours(24)};
    // Tests only: how long the first reload holds the certificate it loaded
    // before handing it to the loop, so that a later reload finishes first.
    std::chrono::milliseconds firstReloadHold{0};
    // What strangers may cost. The defaults are the real values; the
    // options mostly let tests reach a cap without a flood.
    std::size_t maxConnections = 0;  // 0: as many as the descriptor limit allows
    std::size_t threads = 0;         // event loops; 0: one per processor core
    std::size_t maxWaiting = 1000;   // registrations waiting for approval, in all
    std::size_t maxUnfinished = 1024;  // unfinished request heads and first lines, in all
    std::chrono::milliseconds lockout{900000};  // an address's wait after too many wrong authtokens
    std::string tlsCert;  // PEM, with its chain; empty: no https
    std::string tlsKey;   // PEM
    unsigned short httpsPort = 443;
    bool redirectHttp = false;  // tunnel requests over http get a 308 to https
    std::string adminAddress;      // numeric, loopback; empty: no admin listener
    unsigned short adminPort = 0;  // 0 picks a free port
    FleetSettings fleet;           // no endpoints: a gateway of its own
};

inline bool tlsEnabled(const Config& config) { return !config.tlsCert.empty(); }

// The environment variable with more tokens, comma-separated like -tokens.
inline constexpr const char* tokensVariable = "TARVELUNE_GATEWAY_TOKENS";

// Read by builds with TUNNEL_GATEWAY_TEST_TIMEOUTS only (the default; the
// release builds leave it out): "head=200ms,first-line=200ms,page=200ms,
// first-byte=200ms,certificate-check=1s,first-reload-hold=3s", any of them,
// in the durations' own form.
inline constexpr const char* testTimeoutsVariable = "TARVELUNE_GATEWAY_TEST_TIMEOUTS";

// Read by builds with TUNNEL_GATEWAY_TEST_TIMEOUTS only: the number of
// event loops when -threads is not given, so the whole suite runs with one
// loop and with several.
inline constexpr const char* testThreadsVariable = "TARVELUNE_GATEWAY_TEST_THREADS";

// More loops than this is a typo, not a machine.
inline constexpr std::size_t maxThreads = 1024;

struct ConfigParse {
    std::optional<Config> config;
    // Set when the program must exit now: 0 after help, 2 after an error.
    std::optional<int> exitStatus;
    std::vector<std::string> errorWrites;  // for standard error, one write each
    std::string output;                     // for standard output (-new-token's token)
};

std::vector<OptionDefinition> gatewayOptions();

// `environmentTokens` is the value of tokensVariable (empty when unset).
// The tokens are those of -tokens, of the -tokens-file and of the
// environment together.
ConfigParse parseConfig(std::string_view program, const std::vector<std::string>& args,
                        std::string_view environmentTokens = {});

// Sets the timeouts that `text` (testTimeoutsVariable's form) names; the
// problem when it is malformed.
std::optional<std::string> applyTestTimeouts(Config& config, std::string_view text);

// "10s", "250ms"; a bare number counts as seconds. Nothing when malformed,
// zero or longer than an hour.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// A whole number of things, in decimal digits only.
std::optional<std::size_t> parseCount(std::string_view text);

// The other way round: "10s" for whole seconds, else "250ms".
std::string durationText(std::chrono::milliseconds duration);

}  // namespace tunnel
