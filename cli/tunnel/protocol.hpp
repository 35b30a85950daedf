// The gateway's line protocol: what the client sends and how it recognises
// what the gateway says. Lines are interpreted after trimming; a keyword
// counts only together with the single space after it, and its argument
// is the rest of the trimmed line, unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

inline constexpr std::string_view registerKeyword = "REGISTER ";
inline constexpr std::string_view pendingAuthKeyword = "PENDING_AUTH ";
inline constexpr std::string_view successKeyword = "SUCCESS ";
inline constexpr std::string_view openKeyword = "OPEN ";
inline constexpr std::string_view dataKeyword = "DATA ";

// "REGISTER sub\n" or "REGISTER sub token=TOKEN\n"; values go in verbatim.
std::string buildRegisterLine(std::string_view subdomain, std::string_view token);

// "DATA id\n".
std::string buildDataLine(std::string_view connectionId);

// The argument after `keyword` in an already trimmed line, or nothing when
// the line does not start with the keyword and its space.
std::optional<std::string_view> keywordArgument(std::string_view trimmed, std::string_view keyword);

std::optional<std::string_view> pendingAuthSession(std::string_view trimmed);
std::optional<std::string_view> successSubdomain(std::string_view trimmed);
std::optional<std::string_view> openConnectionId(std::string_view trimmed);

}  // namespace tunnel
