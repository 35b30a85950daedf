// The gateway's command line: ports, listen addresses, tokens and limits.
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
};

struct ConfigParse {
    std::optional<Config> config;
    // Set when the program must exit now: 0 after help, 2 after an error.
    std::optional<int> exitStatus;
    std::vector<std::string> errorWrites;  // for standard error, one write each
};

std::vector<OptionDefinition> gatewayOptions();

ConfigParse parseConfig(std::string_view program, const std::vector<std::string>& args);

// "10s", "250ms"; a bare number counts as seconds. Nothing when malformed,
// zero or longer than an hour.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace tunnel
