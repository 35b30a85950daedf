/*
 * Builds the client's expected terminal text from plain values, escape codes included, so a test
 * can compare it as one string. Rows and the dashboard share the column widths of the table
 * header, and log lines carry a fixed mark in place of the time.
 */
#include "support/client_output.hpp"

namespace testing_support {

namespace {

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    // Counts pieces, not bytes: "─" takes three bytes in UTF-8, so 56 of them fill 56 columns with
    // 168 bytes.
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string row(const std::string& method, const std::string& path, const std::string& statusColor,
                const std::string& status)
{
    // Widths match tableHeader: "Method" and two spaces make 7 + 1 columns, "Path" and 36 spaces
    // make 40. A longer path is not cut and pushes its status to the right.
    return green + padded(method, 7) + resetColor + " " + padded(path, 40) + " " + statusColor + status + resetColor +
           "\n";
}

std::string connecting(const std::string& address)
{
    return "\033[36mConnecting to Tarvelune Tunnel Gateway at " + address + "...\033[0m\n";
}

std::string authorization(const std::string& host, const std::string& session)
{
    return "\n\033[33mTo authorize this tunnel, please visit the following URL in your browser:\033[0m\n"
           "\033[36;4mhttp://" + host + "/developer-tunnels/auth?session=" + session + "\033[0m\n\n"
           "Waiting for authorization from website...\n";
}

std::string dashboard(const std::string& subdomain, const std::string& baseDomain, const std::string& localAddress)
{
    const std::string edge = repeat("─", 56);
    return "\033[H\033[2J"
           "\033[35m┌" + edge + "┐\033[0m\n"
           "\033[35m│              TARVELUNE DEVELOPER TUNNEL                │\033[0m\n"
           "\033[35m└" + edge + "┘\033[0m\n"
           "\033[36mStatus\033[0m:       \033[32mOnline\033[0m\n"
           "\033[36mForwarding\033[0m:   \033[33mhttp://" + subdomain + "." + baseDomain +
           "\033[0m -> \033[32mhttp://" + localAddress + "\033[0m\n"
           "\033[36mWeb Inspect\033[0m:  http://127.0.0.1:4040 (not implemented)\n"
           "\033[90m" + repeat("-", 58) + "\033[0m\n"
           "\033[97mHTTP Requests:\033[0m\n" +
           tableHeader;
}

std::string logged(const std::string& message) { return "<time> " + message + "\n"; }

// The colour starts after the time mark and is reset before the newline that logged adds.
std::string refused(const std::string& reason) { return logged(red + "Registration failed: " + reason + resetColor); }

}  // namespace testing_support
