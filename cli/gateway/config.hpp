// The gateway's command line: ports, listen addresses, tokens and limits.
// Tokens can also come from a file or from the environment, so they need
// not show in the process list.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/options.hpp"

namespace tunnel {

struct Config {
    std::vector<std::string> listen;  // numeric addresses
    unsigned short controlPort = 8081;
    unsigned short webPort = 3000;
    unsigned short publicPort = 8080;
    std::vector<std::string> tokens;  // empty: every registration succeeds at once
    std::string domain;               // served besides localhost; may be empty
    std::chrono::milliseconds dataWait{10000};
    std::chrono::milliseconds approvalTimeout{600000};  // how long a registration waits for approval
    std::string tlsCert;  // PEM, with its chain; empty: no https
    std::string tlsKey;   // PEM
    unsigned short httpsPort = 443;
    bool redirectHttp = false;  // tunnel requests over http get a 308 to https
};

inline bool tlsEnabled(const Config& config) { return !config.tlsCert.empty(); }

// The environment variable with more tokens, comma-separated like -tokens.
inline constexpr const char* tokensVariable = "TARVELUNE_GATEWAY_TOKENS";

struct ConfigParse {
    std::optional<Config> config;
    // Set when the program must exit now: 0 after help, 2 after an error.
    std::optional<int> exitStatus;
    std::vector<std::string> errorWrites;  // for standard error, one write each
};

std::vector<OptionDefinition> gatewayOptions();

// `environmentTokens` is the value of tokensVariable (empty when unset).
// The tokens are those of -tokens, of the -tokens-file and of the
// environment together.
ConfigParse parseConfig(std::string_view program, const std::vector<std::string>& args,
                        std::string_view environmentTokens = {});

// "10s", "250ms"; a bare number counts as seconds. Nothing when malformed,
// zero or longer than an hour.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// The other way round: "10s" for whole seconds, else "250ms".
std::string durationText(std::chrono::milliseconds duration);

}  // namespace tunnel
