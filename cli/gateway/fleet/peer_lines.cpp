/*
 * Writes and reads the VISIT and PAGE lines that nodes send each other. The writers end a line
 * with a newline, while the parsers expect it trimmed and check the word count, scheme and port
 * before they copy anything out.
 */
#include "gateway/fleet/peer_lines.hpp"

#include <vector>

#include "shared/asio_compat.hpp"
#include "shared/connect.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

// Splits at every single space, so two in a row give an empty word: "a  b" becomes "a", "" and
// "b". A space at the very end adds no word. The views point into `text` and live no longer than
// it.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto space = text.find(' ');
        out.push_back(text.substr(0, space));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return out;
}

bool knownScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::string pageLine(const PeerPage& page)
{
    return std::string(pageKeyword) + page.scheme + " " + std::to_string(page.port) + " " + page.visitor + "\n";
}

std::optional<PeerPage> parsePage(std::string_view trimmed)
{
    const auto argument = keywordArgument(trimmed, pageKeyword);
    if (!argument) return std::nullopt;
    const auto parts = words(*argument);
    if (parts.size() != 3 || !knownScheme(parts[0])) return std::nullopt;
    const auto port = parsePort(parts[1]);
    // Parsed only to check it: the visitor must be a numeric address, which refuses an empty word
    // as well. The text is passed on as it came.
    std::error_code ec;
    (void)asio::ip::make_address(std::string(parts[2]), ec);
    if (!port || *port == 0 || ec) return std::nullopt;
    return PeerPage{std::string(parts[0]), *port, std::string(parts[2])};
}

std::string visitLine(const PeerVisit& visit)
{
    std::string line(visitKeyword);
    line += visit.name;
    line += ' ';
    line += visit.tunnel;
    line += ' ';
    line += visit.scheme;
    line += ' ';
    line += std::to_string(visit.port);
    line += '\n';
    return line;
}

std::optional<PeerVisit> parseVisit(std::string_view trimmed)
{
    const auto argument = keywordArgument(trimmed, visitKeyword);
    if (!argument) return std::nullopt;
    const auto parts = words(*argument);
    if (parts.size() != 4) return std::nullopt;
    // The count alone does not catch a missing field: "a  http 80" has four words, the second of
    // them empty.
    for (const auto part : parts)
        if (part.empty()) return std::nullopt;
    if (!knownScheme(parts[2])) return std::nullopt;
    const auto port = parsePort(parts[3]);
    if (!port || *port == 0) return std::nullopt;
    return PeerVisit{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), *port};
}

}  // namespace tunnel
