#include "gateway/config.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gateway/text_file.hpp"
#include "gateway/approval/tokens.hpp"
#include "shared/escape.hpp"
#include "shared/connect.hpp"
#include "shared/numbers.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

namespace {

// The error and one line on where the options are listed: a listing of
// every option after it would scroll the error out of sight.
ConfigParse failure(std::string message, std::string_view program)
{
    ConfigParse out;
    out.exitStatus = 2;
    out.errorWrites.push_back(message + "\n");
    out.errorWrites.push_back("Run " + std::string(program) + " -h for the options.\n");
    return out;
}

std::string invalidValue(std::string_view value, std::string_view flag, std::string_view why)
{
    return "invalid value " + quoted(value) + " for flag -" + std::string(flag) + ": " + std::string(why);
}

// The first problem with the listen addresses, or nothing.
std::optional<std::string> checkAddresses(const std::vector<std::string>& addresses)
{
    if (addresses.empty()) return "no address";
    for (const auto& address : addresses) {
        std::error_code ec;
        (void)asio::ip::make_address(address, ec);
        if (ec) return "not a numeric IP address: " + address;
    }
    return std::nullopt;
}

struct TokensFile {
    std::vector<std::string> tokens;
    std::string problem;  // empty when the file gave tokens
};

// Read before the gateway serves anything, so blocking here stalls no one.
TokensFile readTokensFile(const std::string& path)
{
    TextFile file = readTextFile(path);
    if (!file.problem.empty()) return {{}, file.problem};
    TokensFile out{tokenLines(file.text), {}};
    // A file meant to hold tokens that holds none would open the gateway
    // to everyone without a word.
    if (out.tokens.empty()) out.problem = "no tokens in it";
    return out;
}

// A switch's value: "true" or "false" (or empty: off); nothing otherwise.
std::optional<bool> switchValue(const std::string& value)
{
    if (value.empty() || value == "false") return false;
    if (value == "true") return true;
    return std::nullopt;
}

// The https options go together: a certificate needs its key and a domain
// to check it against; a redirect needs somewhere to go.
std::optional<std::string> readTlsOptions(std::map<std::string, std::string>& values, Config& config)
{
    auto port = parsePort(values["https"]);
    if (!port) return invalidValue(values["https"], "https", "not a port number");
    config.httpsPort = *port;
    const auto redirect = switchValue(values["redirect-http"]);
    if (!redirect) return invalidValue(values["redirect-http"], "redirect-http", "not true or false");
    config.redirectHttp = *redirect;
    config.tlsCert = values["tls-cert"];
    config.tlsKey = values["tls-key"];
    if (config.tlsCert.empty() != config.tlsKey.empty()) return "-tls-cert and -tls-key go together";
    if (!config.tlsCert.empty() && config.domain.empty())
        return "-tls-cert needs -domain: the certificate is for DOMAIN and *.DOMAIN";
    if (config.redirectHttp && config.tlsCert.empty()) return "-redirect-http needs -tls-cert";
    return std::nullopt;
}

}  // namespace

std::vector<OptionDefinition> gatewayOptions()
{
    return {
        {"approval-timeout", "600s",
         "How long a registration waits for approval before it is refused and its name is free again (e.g. 600s)"},
        {"control", "8081", "Port for the tunnel clients' control and data connections (0 picks a free port)"},
        {"domain", "",
         "Public domain served besides localhost: a request for NAME.DOMAIN goes to tunnel NAME, and the public "
         "port shows the approval page at DOMAIN itself"},
        {"lockout", "900s",
         "How long an address may not try an authtoken after 10 wrong ones, on the control port and the "
         "approval page together (e.g. 900s)"},
        {"https", "443", "Port for public HTTPS requests, with -tls-cert (0 picks a free port)"},
        {"idle-timeout", "75s",
         "How long a public connection may stay idle between requests (as long as browsers keep one, and "
         "more than a reverse proxy's usual 60s)"},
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
         "File of authtokens, one per line (blank lines and lines starting with # are ignored)"},
        {"wait", "10s", "How long a public request waits for the tunnel client's data connection (e.g. 10s, 500ms)"},
        {"write-timeout", "60s",
         "How long a write may wait for a peer that does not take the bytes (a visitor that stopped reading)"},
        {"web", "3000",
         "Port for the approval page of local mode, on the loopback addresses of -listen only (127.0.0.1 and ::1 "
         "when it has none; 0 picks a free port); opened only with tokens or when this option is given"},
    };
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text)
{
    long long scale = 1000;
    if (text.ends_with("ms")) {
        scale = 1;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        text.remove_suffix(1);
    }
    auto value = parseDecimal(text, static_cast<std::uint64_t>(3600 * 1000 / scale));
    if (!value || *value == 0) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(*value) * scale);
}

std::optional<std::size_t> parseCount(std::string_view text)
{
    auto value = parseDecimal(text, SIZE_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

std::string durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
    return std::to_string(duration.count()) + "ms";
}

std::optional<std::string> applyTestTimeouts(Config& config, std::string_view text)
{
    struct Named {
        std::string_view name;
        std::chrono::milliseconds* time;
    };
    const Named named[] = {{"head", &config.headTime},
                           {"first-line", &config.firstLineTime},
                           {"page", &config.pageTime},
                           {"first-byte", &config.firstByteTime},
                           {"certificate-check", &config.certificateCheck},
                           {"first-reload-hold", &config.firstReloadHold}};
    for (const auto& item : splitList(text)) {
        const auto equals = item.find('=');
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

ConfigParse parseConfig(std::string_view program, const std::vector<std::string>& args,
                        std::string_view environmentTokens)
{
    ParsedOptions parsed = parseOptions(program, args, gatewayOptions());
    if (parsed.exitStatus == 2) {  // the parser's error comes first, then its listing
        std::string error = std::move(parsed.errorWrites.front());
        error.pop_back();  // its newline
        return failure(std::move(error), program);
    }
    if (parsed.exitStatus) return {std::nullopt, parsed.exitStatus, std::move(parsed.errorWrites), {}};
    if (!parsed.positional.empty()) return failure("unexpected argument: " + parsed.positional.front(), program);
    const auto newToken = switchValue(parsed.values["new-token"]);
    if (!newToken) return failure(invalidValue(parsed.values["new-token"], "new-token", "not true or false"), program);
    if (*newToken) return {std::nullopt, 0, {}, freshToken() + "\n"};

    Config config;
    auto& values = parsed.values;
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
    for (DurationOption option : {DurationOption{"lockout", &config.lockout},
                                  DurationOption{"idle-timeout", &config.idleTime},
                                  DurationOption{"stall-timeout", &config.stallTime},
                                  DurationOption{"write-timeout", &config.writeTime}}) {
        auto time = parseDuration(values[option.name]);
        if (!time)
            return failure(invalidValue(values[option.name], option.name, "not a duration from 1ms to 1h"), program);
        *option.time = *time;
    }
    std::string rangeProblem;
    auto proxies = parseAddressRanges(values["trusted-proxy"], rangeProblem);
    if (!proxies) return failure(invalidValue(values["trusted-proxy"], "trusted-proxy", rangeProblem), program);
    config.trustedProxies = std::move(*proxies);
    struct CountOption {
        const char* name;
        std::size_t* count;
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
    if (config.threads > maxThreads)
        return failure(invalidValue(values["threads"], "threads", "more than " + std::to_string(maxThreads)), program);
    config.tokens = splitList(values["tokens"]);
    for (auto& token : splitList(environmentTokens)) config.tokens.push_back(std::move(token));
    if (const std::string& path = values["tokens-file"]; !path.empty()) {
        TokensFile file = readTokensFile(path);
        if (!file.problem.empty()) return failure(invalidValue(path, "tokens-file", file.problem), program);
        for (auto& token : file.tokens) config.tokens.push_back(std::move(token));
    }
    config.webListens = !config.tokens.empty() || parsed.given.count("web") != 0;
    config.domain = values["domain"];
#if defined(TUNNEL_GATEWAY_TEST_TIMEOUTS)
    if (const char* timeouts = std::getenv(testTimeoutsVariable)) {
        if (auto problem = applyTestTimeouts(config, timeouts))
            return failure("invalid value " + quoted(timeouts) + " for " + testTimeoutsVariable + ": " + *problem,
                           program);
    }
#endif
    if (auto problem = readTlsOptions(values, config)) return failure(*problem, program);
    return {config, std::nullopt, {}, {}};
}

}  // namespace tunnel
