// What the developer watches while the tunnel is online: the dashboard,
// printed once, and one row per bridged request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/asio_compat.hpp"

namespace tunnel {

namespace color {
inline constexpr std::string_view reset = "\033[0m";
inline constexpr std::string_view red = "\033[31m";
inline constexpr std::string_view green = "\033[32m";
inline constexpr std::string_view yellow = "\033[33m";
inline constexpr std::string_view magenta = "\033[35m";
inline constexpr std::string_view cyan = "\033[36m";
inline constexpr std::string_view cyanUnderlined = "\033[36;4m";
inline constexpr std::string_view white = "\033[37m";
inline constexpr std::string_view grey = "\033[90m";
inline constexpr std::string_view brightWhite = "\033[97m";
inline constexpr std::string_view clearScreen = "\033[H\033[2J";
}  // namespace color

// `text` left-justified in `width` code points (an invalid UTF-8 byte
// counts as one), never cut.
std::string padRight(std::string_view text, std::size_t width);

// The dashboard's writes, in order; each element is one write.
std::vector<std::string> dashboardWrites(std::string_view subdomain, std::string_view baseDomain,
                                         std::string_view localAddress);

std::string_view statusColor(std::string_view statusText);

// One request row, line feed included; outside text is made terminal-safe.
std::string requestRow(std::string_view method, std::string_view path, std::string_view statusText);

void showDashboard(std::string_view subdomain, std::string_view baseDomain, std::string_view localAddress);
// The row is on the screen before the caller goes on, while the terminal
// takes output; a terminal that does not is never waited for long.
Task<void> printRequestRow(std::string_view method, std::string_view path, std::string_view statusText);

}  // namespace tunnel
