/*
 * Formats the terminal output as strings first and prints them in separate functions, so layout
 * and colour can be checked without a terminal. Text that came from outside passes through
 * terminalSafe or rowSafe before colour codes are put around it, and padRight lines up the request
 * rows with the heading printed by dashboardWrites.
 */
#include "tunnel/dashboard.hpp"

#include <cstdio>

#include "shared/escape.hpp"
#include "shared/output.hpp"
#include "shared/utf8.hpp"

namespace tunnel {

namespace {

std::string repeated(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

std::string padRight(std::string_view text, std::size_t width)
{
    std::string out(text);
    // "GET" at width 7 gains four spaces; a path longer than its 40 columns gains none and pushes
    // the status to the right.
    for (std::size_t count = runeCount(text); count < width; ++count) out += ' ';
    return out;
}

std::vector<std::string> dashboardWrites(std::string_view subdomain, std::string_view baseDomain,
                                         std::string_view localAddress)
{
    using namespace color;
    // 56 pieces plus two corners make 58 columns, the same as the dashed rule below. The count is
    // of pieces, not bytes, as each "─" takes three bytes in UTF-8.
    const std::string edge = repeated("─", 56);
    return {
        std::string(clearScreen),
        concat({magenta, "┌", edge, "┐", reset, "\n"}),
        concat({magenta, "│              TARVELUNE DEVELOPER TUNNEL                │", reset, "\n"}),
        concat({magenta, "└", edge, "┘", reset, "\n"}),
        concat({cyan, "Status", reset, ":       ", green, "Online", reset, "\n"}),
        concat({cyan, "Forwarding", reset, ":   ", yellow, "http://", terminalSafe(subdomain), ".", baseDomain, reset,
                " -> ", green, "http://", localAddress, reset, "\n"}),
        concat({cyan, "Web Inspect", reset, ":  http://127.0.0.1:4040 (not implemented)\n"}),
        concat({grey, repeated("-", 58), reset, "\n"}),
        concat({brightWhite, "HTTP Requests:", reset, "\n"}),
        concat({grey, padRight("Method", 7), " ", padRight("Path", 40), " ", "Status", reset, "\n"}),
    };
}

std::string_view statusColor(std::string_view statusText)
{
    // Only the first character decides: "404 Not Found" is red, while "---" and an empty status
    // are white.
    const char first = statusText.empty() ? '\0' : statusText[0];
    switch (first) {
    case '2': return color::green;
    case '3': return color::yellow;
    case '4':
    case '5': return color::red;
    default: return color::white;
    }
}

std::string requestRow(std::string_view method, std::string_view path, std::string_view statusText)
{
    // Escaping comes before padding and colour choice, so both work on the text that is printed.
    const std::string status = rowSafe(statusText);
    return concat({color::green, padRight(rowSafe(method), 7), color::reset, " ",
                   padRight(rowSafe(path), 40), " ", statusColor(status), status, color::reset, "\n"});
}

void showDashboard(std::string_view subdomain, std::string_view baseDomain, std::string_view localAddress)
{
    for (const auto& piece : dashboardWrites(subdomain, baseDomain, localAddress)) printOut(piece);
}

// Not a coroutine itself: the row is built before the task is returned, so the views are read
// during the call.
Task<void> printRequestRow(std::string_view method, std::string_view path, std::string_view statusText)
{
    return printOutInTurn(requestRow(method, path, statusText));
}

}  // namespace tunnel
