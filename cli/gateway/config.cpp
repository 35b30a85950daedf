/*
 * Turns the command line, the tokens from the environment, and the tokens and secret files into
 * one checked Config, or into an exit status with text to print. parseConfig drives it: the option
 * parser fills a map of strings by the table in gatewayOptions, and typed values and defaults then
 * go through the same checks. The helpers return a problem or nothing and write what they read
 * straight into the Config, which is handed out only once the last check has passed. The first
 * problem found ends the parse.
 */
#include "gateway/config.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gateway/text_file.hpp"
#include "gateway/approval/tokens.hpp"
#include "gateway/approval/tokens_file.hpp"
#include "shared/escape.hpp"
#include "shared/connect.hpp"
#include "shared/numbers.hpp"
#include "shared/trim.hpp"
#include "gateway/fleet/peer_proof.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

namespace {

// The error and one line on where the options are listed: a listing of
// every option after it would scroll the error out of sight.
ConfigParse failure(std::string message, std::string_view program)
{
    // The config stays unset, so the caller has only the status and the text to go by. The message
    // comes without a newline, which is added here.
    ConfigParse out;
    out.exitStatus = 2;
    out.errorWrites.push_back(message + "\n");
    out.errorWrites.push_back("Run " + std::string(program) + " -h for the options.\n");
    return out;
}

std::string invalidValue(std::string_view value, std::string_view flag, std::string_view why)
{
    // `flag` is the bare name from the options table, without its dash: "wait" becomes "for flag
    // -wait: " followed by the reason.
    return "invalid value " + quoted(value) + " for flag -" + std::string(flag) + ": " + std::string(why);
}

// The first problem with the listen addresses, or nothing.
std::optional<std::string> checkAddresses(const std::vector<std::string>& addresses)
{
    if (addresses.empty()) return "no address";
    for (const auto& address : addresses) {
        // make_address takes numeric addresses only and looks nothing up, so a name such as
        // localhost is refused.
        std::error_code ec;
        (void)asio::ip::make_address(address, ec);
        if (ec) return "not a numeric IP address: " + address;
    }
    return std::nullopt;
}

// A switch's value: "true" or "false" (or empty: off); nothing otherwise.
std::optional<bool> switchValue(const std::string& value)
{
    // Empty counts as off because it is the default of the switches in gatewayOptions. Other
    // spellings, such as 1 or yes, give nothing, and the callers report them.
    if (value.empty() || value == "false") return false;
    if (value == "true") return true;
    return std::nullopt;
}

// The https options go together: a certificate needs its key and a domain
// to check it against; a redirect needs somewhere to go.
std::optional<std::string> readTlsOptions(std::map<std::string, std::string>& values, Config& config)
{
    // Checked even when there is no certificate, so a bad -https is refused either way.
    auto port = parsePort(values["https"]);
    if (!port) return invalidValue(values["https"], "https", "not a port number");
    config.httpsPort = *port;
    const auto redirect = switchValue(values["redirect-http"]);
    if (!redirect) return invalidValue(values["redirect-http"], "redirect-http", "not true or false");
    config.redirectHttp = *redirect;
    config.tlsCert = values["tls-cert"];
    config.tlsKey = values["tls-key"];
    // True when exactly one of the two is given. Past this line tlsCert alone tells whether there
    // is a pair, which the next two checks rely on.
    if (config.tlsCert.empty() != config.tlsKey.empty()) return "-tls-cert and -tls-key go together";
    if (!config.tlsCert.empty() && config.domain.empty())
        return "-tls-cert needs -domain: the certificate is for DOMAIN and *.DOMAIN";
    if (config.redirectHttp && config.tlsCert.empty()) return "-redirect-http needs -tls-cert";
    return std::nullopt;
}

// The admin listener answers whoever reaches it, without a token: it may
// listen on loopback only, where only this machine's users do.
std::optional<std::string> readAdminOption(const std::string& value, Config& config)
{
    // Off: the admin fields of the Config keep the values they started with.
    if (value.empty()) return std::nullopt;
    const HostPort split = splitHostPort(value);
    if (!split.error.empty()) return invalidValue(value, "admin", split.error);
    const auto port = parsePort(split.port);
    if (!port) return invalidValue(value, "admin", "not a port number: " + split.port);
    std::error_code ec;
    const auto address = asio::ip::make_address(split.host, ec);
    if (ec) return invalidValue(value, "admin", "not a numeric IP address: " + split.host);
    if (!address.is_loopback())
        return invalidValue(value, "admin",
                            "not a loopback address: the admin listener answers anyone who reaches it, so it listens "
                            "on 127.0.0.1 or [::1] only");
    // Set only after the last check, and in the library's own spelling: a long form of ::1 is
    // stored as ::1.
    config.adminAddress = address.to_string();
    config.adminPort = *port;
    return std::nullopt;
}

// A node's name goes into the store and the log: a short plain word.
bool plainNodeName(std::string_view name)
{
    // A name of 63 characters still passes, one of 64 does not.
    if (name.empty() || name.size() > 63) return false;
    // isalnum is undefined for negative values, which a plain char above 127 may be; hence the
    // cast in the loop.
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// ADDRESS:PORT, where ADDRESS is a numeric address or a host name.
std::optional<std::string> peerProblem(const std::string& value)
{
    const HostPort split = splitHostPort(value);
    if (!split.error.empty()) return split.error;
    if (!parsePort(split.port)) return "not a port number: " + split.port;
    std::error_code ec;
    (void)asio::ip::make_address(split.host, ec);
    // A numeric address is done here. It must not reach the loop below, which would refuse an IPv6
    // address for its colons.
    if (!ec) return std::nullopt;
    for (const char c : split.host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return "not a numeric IP address or host name: " + split.host;
    // An empty host gives the loop no character to refuse, so it needs a check of its own.
    if (split.host.empty()) return "no address";
    return std::nullopt;
}

// The secret is read before the gateway serves anything, so blocking here
// stalls no one. Spaces and line ends around it are not part of it.
std::optional<std::string> readFleetSecret(const std::string& path, FleetSettings& fleet)
{
    // No file is no problem by itself and leaves fleet.secret empty; readFleetOptions then decides
    // whether -peer makes one necessary.
    if (path.empty()) return std::nullopt;
    // Asked before the file is opened, so such a build reports this and not a problem with the
    // file.
    if (!peerProofsBuilt())
        return invalidValue(path, "fleet-secret-file", "this gateway was built without OpenSSL, which the proofs need");
    TextFile file = readTextFile(path);
    if (!file.problem.empty()) return invalidValue(path, "fleet-secret-file", file.problem);
    const std::string_view secret = trimmedLine(file.text);
    // Counted after trimming, so spaces or a line end do not help a short secret reach the
    // minimum.
    if (secret.size() < minFleetSecretLength)
        return invalidValue(path, "fleet-secret-file",
                            "the secret in it is shorter than " + std::to_string(minFleetSecretLength) +
                                " characters (openssl rand -hex 32 makes one)");
    // A copy, because `secret` only views the text in `file`, which is gone on return.
    fleet.secret = std::string(secret);
    return std::nullopt;
}

// The fleet's options go together: -etcd makes the gateway a node, which
// needs a name; -node, -peer and -lease-ttl mean nothing without it.
std::optional<std::string> readFleetOptions(std::map<std::string, std::string>& values,
                                            const std::set<std::string>& given, FleetSettings& fleet)
{
    // Parsed before -etcd is looked at, so a value out of range is refused without a fleet too.
    // Both ends of the range are accepted.
    const auto ttl = parseCount(values["lease-ttl"]);
    // count() is signed and the parsed value is not, so the limits are cast to compare like with
    // like.
    if (!ttl || *ttl < static_cast<std::size_t>(minLeaseTtl.count()) ||
        *ttl > static_cast<std::size_t>(maxLeaseTtl.count()))
        return invalidValue(values["lease-ttl"], "lease-ttl",
                            "not a whole number of seconds from " + std::to_string(minLeaseTtl.count()) + " to " +
                                std::to_string(maxLeaseTtl.count()));
    fleet.leaseTtl = std::chrono::seconds(*ttl);
    const std::string& etcd = values["etcd"];
    if (etcd.empty()) {
        // The values map holds a default for lease-ttl, so it cannot show whether the option was
        // typed; `given` can. With -node alone, this returns "-node needs -etcd".
        for (const char* option : {"node", "peer", "lease-ttl", "fleet-secret-file"})
            if (given.count(option) != 0) return "-" + std::string(option) + " needs -etcd";
        return std::nullopt;
    }
    EtcdEndpoints endpoints = parseEtcdEndpoints(etcd);
    if (!endpoints.problem.empty()) return invalidValue(etcd, "etcd", endpoints.problem);
    if (values["node"].empty()) return "-etcd needs -node: each node of a fleet has a name of its own";
    if (!plainNodeName(values["node"]))
        return invalidValue(values["node"], "node", "not 1 to 63 letters, digits, '-', '_' or '.'");
    if (!values["peer"].empty())
        if (auto problem = peerProblem(values["peer"])) return invalidValue(values["peer"], "peer", *problem);
    // Comes before the next check, which looks at fleet.secret. The file is read without -peer as
    // well, so a bad one is refused in that case too.
    if (auto problem = readFleetSecret(values["fleet-secret-file"], fleet)) return problem;
    if (!values["peer"].empty() && fleet.secret.empty())
        return "-peer needs -fleet-secret-file: the peer port serves only nodes that prove they know the fleet's "
               "secret";
    // These are stored last, but the lease time and the secret may already be in `fleet` when a
    // problem is returned. That does no harm, since parseConfig then drops the whole Config.
    fleet.endpoints = std::move(endpoints.endpoints);
    fleet.node = values["node"];
    fleet.peer = values["peer"];
    return std::nullopt;
}

}  // namespace

// An entry is the name, the default as text, the help and, for a switch, a last `true`. The names
// are the keys parseConfig looks up in its values map, where a name missing from this table would
// read as an empty string. A default must pass the same check as a typed value, or the gateway
// would not start unless that option was given.
std::vector<OptionDefinition> gatewayOptions()
{
    return {
        {"admin", "",
         "Loopback ADDRESS:PORT (such as 127.0.0.1:9180) of the admin listener: GET /metrics for Prometheus, GET "
         "/tunnels for the tunnels online as JSON; off when empty (0 as PORT picks a free port)"},
        {"approval-timeout", "600s",
         "How long a registration waits for approval before it is refused and its name is free again (e.g. 600s)"},
        {"control", "8081", "Port for the tunnel clients' control and data connections (0 picks a free port)"},
        {"domain", "",
         "Public domain served besides localhost: a request for NAME.DOMAIN goes to tunnel NAME, and the public "
         "port shows the approval page at DOMAIN itself"},
        {"drain-timeout", "25s",
         "On SIGTERM or SIGINT the gateway stops listening, ends its tunnels and exits once the connections still "
         "open have finished, or after this long (under the 30s Kubernetes gives a pod before it kills it, and "
         "systemd's 90s); a second signal exits at once"},
        {"lockout", "900s",
         "How long an address may not try an authtoken after 10 wrong ones, on the control port and the "
         "approval page together (e.g. 900s)"},
        {"fleet-secret-file", "",
         "File holding the fleet's shared secret (at least 32 characters, such as openssl rand -hex 32 prints): "
         "nodes prove they know it to each other's -peer port; needed with -peer"},
        {"https", "443", "Port for public HTTPS requests, with -tls-cert (0 picks a free port)"},
        {"etcd", "",
         "Comma-separated etcd client endpoints (http://ADDRESS:PORT) of a fleet's name store: this gateway joins "
         "the fleet as node -node, and a tunnel's name online on one node is refused on every other; off when "
         "empty (the gateway is a fleet of one)"},
        {"idle-timeout", "75s",
         "How long a public connection may stay idle between requests (as long as browsers keep one, and "
         "more than a reverse proxy's usual 60s)"},
        {"lease-ttl", "10",
         "Seconds a node's names outlive it in the fleet's name store once it stops renewing its lease (at least "
         "2); a node that cannot renew for that long ends its tunnels"},
        {"listen", "127.0.0.1,::1",
         "Comma-separated addresses to listen on; 0.0.0.0 or :: for every interface (the -web port only ever "
         "listens on loopback)"},
        {"max-connections", "0",
         "Most connections open at once; beyond it new ones are closed at once (0: as many as the open-files "
         "limit allows)"},
        {"max-unfinished", "1024",
         "Most connections at once that have sent part of a request head or first line (16 KiB of it each, "
         "on average)"},
        {"max-waiting", "1000", "Most registrations waiting for approval at once"},
        {"new-token", "", "Print a new random authtoken for the tokens file and exit", true},
        {"node", "", "This gateway's name in the fleet of -etcd, unique in it (letters, digits, '-', '_', '.')"},
        {"peer", "",
         "ADDRESS:PORT where the fleet's other nodes reach this one (with -etcd and -fleet-secret-file); the node "
         "listens there (0 as PORT picks a free port)"},
        {"public", "8080",
         "Port for public HTTP requests to NAME.localhost and NAME.DOMAIN; 80 on a public host (0 picks a free port)"},
        {"stall-timeout", "300s",
         "How long a request body, an answer owed or an upgraded connection (a WebSocket) may pass no byte "
         "either way (room for long polls and for hot-reload sockets, which ping every 30s or sooner)"},
        {"redirect-http", "",
         "Answer tunnel requests over plain HTTP with a redirect to HTTPS (needs -tls-cert)", true},
        {"threads", "0",
         "Event loops to run, each on a thread of its own, each connection on one loop for its whole life "
         "(0: one per processor core; 1: everything on one thread)"},
        {"tls-cert", "",
         "PEM certificate (followed by its chain) for DOMAIN and *.DOMAIN; turns on HTTPS and needs -domain and "
         "-tls-key; SIGHUP reads it again"},
        {"tls-key", "", "PEM private key of the -tls-cert certificate"},
        {"trusted-proxy", "",
         "Comma-separated addresses or ADDRESS/BITS of reverse proxies in front: from them, the visitor is the last "
         "X-Forwarded-For entry, for lockouts, limits, the log and the forwarded headers"},
        {"tokens", "",
         "Comma-separated authtokens; when set, a registration without a token waits for approval on the "
         "approval page and one with another token is refused; TARVELUNE_GATEWAY_TOKENS and -tokens-file add more"},
        {"tokens-file", "",
         "File of authtokens, one per line (blank lines and lines starting with # are ignored); read again on SIGHUP"},
        {"wait", "10s", "How long a public request waits for the tunnel client's data connection (e.g. 10s, 500ms)"},
        {"write-timeout", "60s",
         "How long a write may wait for a peer that does not take the bytes (a visitor that stopped reading)"},
        {"web", "3000",
         "Port for the approval page of local mode, on the loopback addresses of -listen only (127.0.0.1 and ::1 "
         "when it has none; 0 picks a free port); opened only with tokens or when this option is given"},
    };
}

// A bare number counts as seconds: "90" and "90s" both give 90000 ms, while "500ms" gives 500.
// Zero and anything above one hour give nothing.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text)
{
    long long scale = 1000;
    // Tested before "s", which "500ms" also ends with; the other way round, "500m" would be left
    // to parse as a number.
    if (text.ends_with("ms")) {
        scale = 1;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        text.remove_suffix(1);
    }
    // The cap is one hour in the unit given: 3600 for seconds (scale 1000), 3600000 for
    // milliseconds (scale 1). It also keeps the multiplication below far from overflow.
    auto value = parseDecimal(text, static_cast<std::uint64_t>(3600 * 1000 / scale));
    if (!value || *value == 0) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(*value) * scale);
}

std::optional<std::size_t> parseCount(std::string_view text)
{
    // The cap is the largest size_t, so the cast below loses nothing. Zero is let through here;
    // the callers in this file set their own lower bounds.
    auto value = parseDecimal(text, SIZE_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

// 60000 ms gives "60s" and 1500 ms gives "1500ms". For times from 1ms to 1h, parseDuration reads
// the result back as the same time.
std::string durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
    return std::to_string(duration.count()) + "ms";
}

// Takes a list such as head=200ms,page=2s and overwrites the matching times. Items are applied one
// by one, so those before a bad one are already changed when the problem is returned; parseConfig
// gives up the Config then.
std::optional<std::string> applyTestTimeouts(Config& config, std::string_view text)
{
    struct Named {
        std::string_view name;
        std::chrono::milliseconds* time;
    };
    // The pointers lead into the caller's Config, so a match writes straight to it. A name added
    // here belongs in the message below as well.
    const Named named[] = {{"head", &config.headTime},
                           {"first-line", &config.firstLineTime},
                           {"page", &config.pageTime},
                           {"first-byte", &config.firstByteTime},
                           {"certificate-check", &config.certificateCheck},
                           {"first-reload-hold", &config.firstReloadHold}};
    for (const auto& item : splitList(text)) {
        const auto equals = item.find('=');
        // Without an '=', find gives npos and substr takes the whole item as the name; the
        // duration then stays empty and the item is refused.
        const std::string_view name = std::string_view(item).substr(0, equals);
        const auto duration =
            equals == std::string::npos ? std::nullopt : parseDuration(std::string_view(item).substr(equals + 1));
        const Named* match = nullptr;
        for (const auto& candidate : named)
            if (candidate.name == name) match = &candidate;
        if (!match || !duration)
            return "not NAME=DURATION with NAME head, first-line, page, first-byte, certificate-check or "
                   "first-reload-hold: " + item;
        *match->time = *duration;
    }
    return std::nullopt;
}

// Gives either a Config with no exit status, or no Config and a status with text: 2 for a bad
// option, 0 for -new-token.
ConfigParse parseConfig(std::string_view program, const std::vector<std::string>& args,
                        std::string_view environmentTokens)
{
    ParsedOptions parsed = parseOptions(program, args, gatewayOptions());
    if (parsed.exitStatus == 2) {  // the parser's error comes first, then its listing
        // Only the parser's first write is kept. Its listing gives way to the short hint from
        // failure(), which also adds a newline again in place of the one removed below.
        std::string error = std::move(parsed.errorWrites.front());
        error.pop_back();  // its newline
        return failure(std::move(error), program);
    }
    // Whatever else ended the parse keeps the parser's own status and text.
    if (parsed.exitStatus) return {std::nullopt, parsed.exitStatus, std::move(parsed.errorWrites), {}};
    if (!parsed.positional.empty()) return failure("unexpected argument: " + parsed.positional.front(), program);
    const auto newToken = switchValue(parsed.values["new-token"]);
    if (!newToken) return failure(invalidValue(parsed.values["new-token"], "new-token", "not true or false"), program);
    // Decided before the remaining values are checked, so a token is printed even next to, say, a
    // bad -wait.
    if (*newToken) return {std::nullopt, 0, {}, freshToken() + "\n"};

    Config config;
    auto& values = parsed.values;
    // Pairs an option's name with the field it fills, so one loop can parse, report and store. The
    // structs further down serve the same purpose for durations and counts.
    struct PortOption {
        const char* name;
        unsigned short* port;
    };
    for (PortOption option : {PortOption{"control", &config.controlPort}, PortOption{"web", &config.webPort},
                              PortOption{"public", &config.publicPort}}) {
        auto port = parsePort(values[option.name]);
        if (!port) return failure(invalidValue(values[option.name], option.name, "not a port number"), program);
        *option.port = *port;
    }
    config.listen = splitList(values["listen"]);
    // One bad entry refuses the whole option; the message quotes the list as typed and then names
    // the entry.
    if (auto problem = checkAddresses(config.listen))
        return failure(invalidValue(values["listen"], "listen", *problem), program);
    auto wait = parseDuration(values["wait"]);
    if (!wait) return failure(invalidValue(values["wait"], "wait", "not a duration from 1ms to 1h"), program);
    config.dataWait = *wait;
    auto approval = parseDuration(values["approval-timeout"]);
    if (!approval)
        return failure(invalidValue(values["approval-timeout"], "approval-timeout", "not a duration from 1ms to 1h"),
                       program);
    config.approvalTimeout = *approval;
    struct DurationOption {
        const char* name;
        std::chrono::milliseconds* time;
    };
    // These share the range of parseDuration, so none of them can be switched off with a zero:
    // -lockout 0s is refused.
    for (DurationOption option : {DurationOption{"drain-timeout", &config.drainTimeout},
                                  DurationOption{"lockout", &config.lockout},
                                  DurationOption{"idle-timeout", &config.idleTime},
                                  DurationOption{"stall-timeout", &config.stallTime},
                                  DurationOption{"write-timeout", &config.writeTime}}) {
        auto time = parseDuration(values[option.name]);
        if (!time)
            return failure(invalidValue(values[option.name], option.name, "not a duration from 1ms to 1h"), program);
        *option.time = *time;
    }
    std::string rangeProblem;
    // On a bad entry this gives nothing and leaves the reason in rangeProblem.
    auto proxies = parseAddressRanges(values["trusted-proxy"], rangeProblem);
    if (!proxies) return failure(invalidValue(values["trusted-proxy"], "trusted-proxy", rangeProblem), program);
    config.trustedProxies = std::move(*proxies);
    struct CountOption {
        const char* name;
        std::size_t* count;
        // The smallest value accepted. Zero passes for max-connections and threads, where the help
        // gives it a meaning of its own, and is refused for max-unfinished and max-waiting.
        std::size_t least;
    };
#if defined(TUNNEL_GATEWAY_TEST_TIMEOUTS)
    // The tests run the whole suite with one thread and with several.
    if (const char* threads = std::getenv(testThreadsVariable); threads && values["threads"] == "0")
        values["threads"] = threads;
#endif
    for (CountOption option : {CountOption{"max-connections", &config.maxConnections, 0},
                               CountOption{"max-unfinished", &config.maxUnfinished, 1},
                               CountOption{"max-waiting", &config.maxWaiting, 1},
                               CountOption{"threads", &config.threads, 0}}) {
        auto count = parseCount(values[option.name]);
        if (!count || *count < option.least)
            return failure(invalidValue(values[option.name], option.name,
                                        "not a whole number from " + std::to_string(option.least)),
                           program);
        *option.count = *count;
    }
    // The table above has lower bounds only, so the upper one for threads is checked here. Zero
    // passes and is stored as it is.
    if (config.threads > maxThreads)
        return failure(invalidValue(values["threads"], "threads", "more than " + std::to_string(maxThreads)), program);
    // The list grows from the option, then the environment, then the file. A token named in more
    // than one of them is added each time.
    config.tokens = splitList(values["tokens"]);
    for (auto& token : splitList(environmentTokens)) config.tokens.push_back(std::move(token));
    // Copied before the file's tokens join the list. A reload starts from this copy and adds what
    // the file then holds; if the file's old tokens were in it, one removed from the file would go
    // on working.
    config.tokensBesideFile = config.tokens;
    if (const std::string& path = values["tokens-file"]; !path.empty()) {
        // Read before the gateway serves anything, so blocking here stalls
        // no one.
        TokensFile file = readTokensFile(path);
        if (!file.problem.empty()) return failure(invalidValue(path, "tokens-file", file.problem), program);
        for (auto& token : file.tokens) config.tokens.push_back(std::move(token));
        // Stays empty without the option, and reloadTokensOnHangUp then does not listen for the
        // signal.
        config.tokensFile = path;
    }
    // Needs the complete token list, so it comes after the file is read. -web has a default, so
    // only `given` shows that someone asked for the port.
    config.webListens = !config.tokens.empty() || parsed.given.count("web") != 0;
    // Must be stored before readTlsOptions runs, which refuses a certificate when the domain is
    // empty.
    config.domain = values["domain"];
#if defined(TUNNEL_GATEWAY_TEST_TIMEOUTS)
    if (const char* timeouts = std::getenv(testTimeoutsVariable)) {
        if (auto problem = applyTestTimeouts(config, timeouts))
            return failure("invalid value " + quoted(timeouts) + " for " + testTimeoutsVariable + ": " + *problem,
                           program);
    }
#endif
    if (auto problem = readTlsOptions(values, config)) return failure(*problem, program);
    if (auto problem = readAdminOption(values["admin"], config)) return failure(*problem, program);
    if (auto problem = readFleetOptions(values, parsed.given, config.fleet)) return failure(*problem, program);
    // An empty exit status tells the caller to go on with this Config.
    return {config, std::nullopt, {}, {}};
}

}  // namespace tunnel
