#include "tunnel/dashboard.hpp"

#include <cstdio>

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

void appendEscaped(std::string& out, const char* format, unsigned value)
{
    char text[8];
    int n = std::snprintf(text, sizeof text, format, value);
    out.append(text, static_cast<std::size_t>(n));
}

}  // namespace

std::string terminalSafe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        Rune rune = decodeRune(text);
        const auto first = static_cast<unsigned char>(text[0]);
        if (rune.value == invalidRune) {
            // A lone byte 0x80-0x9F is a C1 control to an 8-bit terminal.
            if (first >= 0x80 && first <= 0x9F) appendEscaped(out, "\\x%02x", first);
            else out += text[0];
        } else if (rune.value < 0x20 || rune.value == 0x7F) {
            appendEscaped(out, "\\x%02x", rune.value);
        } else if (rune.value >= 0x80 && rune.value <= 0x9F) {
            appendEscaped(out, "\\u%04x", rune.value);
        } else {
            out.append(text.substr(0, rune.size));
        }
        text.remove_prefix(rune.size);
    }
    return out;
}

std::string padRight(std::string_view text, std::size_t width)
{
    std::string out(text);
    for (std::size_t count = runeCount(text); count < width; ++count) out += ' ';
    return out;
}

std::vector<std::string> dashboardWrites(std::string_view subdomain, std::string_view baseDomain,
                                         std::string_view localAddress)
{
    using namespace color;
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
    const std::string status = terminalSafe(statusText);
    return concat({color::green, padRight(terminalSafe(method), 7), color::reset, " ",
                   padRight(terminalSafe(path), 40), " ", statusColor(status), status, color::reset, "\n"});
}

void showDashboard(std::string_view subdomain, std::string_view baseDomain, std::string_view localAddress)
{
    for (const auto& piece : dashboardWrites(subdomain, baseDomain, localAddress)) printOut(piece);
}

void printRequestRow(std::string_view method, std::string_view path, std::string_view statusText)
{
    printOut(requestRow(method, path, statusText));
}

}  // namespace tunnel
