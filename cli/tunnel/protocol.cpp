/*
 * Builds the client's outgoing lines and picks arguments out of the gateway's. The three
 * recognisers differ only in the keyword they give keywordArgument, and their results view the
 * caller's line, which must outlive them.
 */
#include "tunnel/protocol.hpp"

namespace tunnel {

std::string buildRegisterLine(std::string_view subdomain, std::string_view token)
{
    std::string line = "REGISTER ";
    line += subdomain;
    if (!token.empty()) {
        line += " token=";
        line += token;
    }
    line += '\n';
    return line;
}

std::string buildDataLine(std::string_view connectionId)
{
    std::string line = "DATA ";
    line += connectionId;
    line += '\n';
    return line;
}

std::optional<std::string_view> keywordArgument(std::string_view trimmed, std::string_view keyword)
{
    // "OPEN 42" yields "42"; a bare "OPEN " has lost its space to trimming and no longer matches.
    if (!trimmed.starts_with(keyword)) return std::nullopt;
    return trimmed.substr(keyword.size());
}

std::optional<std::string_view> pendingAuthSession(std::string_view trimmed)
{
    return keywordArgument(trimmed, pendingAuthKeyword);
}

std::optional<std::string_view> successSubdomain(std::string_view trimmed)
{
    return keywordArgument(trimmed, successKeyword);
}

std::optional<std::string_view> openConnectionId(std::string_view trimmed)
{
    return keywordArgument(trimmed, openKeyword);
}

}  // namespace tunnel
