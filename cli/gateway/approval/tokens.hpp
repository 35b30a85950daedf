// Authtokens the gateway accepts. Tokens are secrets: they are compared in
// constant time and never logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

// "a,b,,c" -> {"a", "b", "c"}; empty pieces are dropped.
std::vector<std::string> splitList(std::string_view text);

// Longest token a tokens file may hold.
inline constexpr std::size_t tokenLengthLimit = 256;

// The tokens in a tokens file: one per line, without the white space
// around it (a carriage return included); blank lines and lines starting
// with "#" are left out. Every other line must be a token, 1 to 256
// visible ASCII characters: a file with any other line (NUL bytes, a
// binary file named by mistake, two tokens on a line) gives no tokens but
// the first such line's number and why, never its text, which may be a
// token.
struct TokenLines {
    std::vector<std::string> tokens;
    std::string problem;  // empty when every line was a token, a comment or blank
};
TokenLines tokenLines(std::string_view fileText);

// Equality whose time depends only on the lengths, not on where the texts
// differ.
bool sameSecret(std::string_view a, std::string_view b);

// A new authtoken for a tokens file: the deployment's sample prefix
// (the one the client's usage text shows) and 128 bits from the system's
// secure random source as hex digits.
std::string freshToken();

// True when `given` is one of `accepted`; every accepted token is compared
// whatever the outcome, so the time does not tell which one matched.
bool tokenAccepted(const std::vector<std::string>& accepted, std::string_view given);

}  // namespace tunnel
