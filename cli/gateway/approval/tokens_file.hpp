// A tokens file (-tokens-file): one authtoken per line. Read once before
// the gateway serves anything, and again on SIGHUP on a thread of its own:
// reading a file blocks.
#pragma once

#include <string>
#include <vector>

namespace tunnel {

// Far more than the tokens of any team (a token is at most 256 bytes).
inline constexpr std::size_t tokensFileLimit = 1024 * 1024;

struct TokensFile {
    std::vector<std::string> tokens;
    std::string problem;  // empty when the file gave tokens
};

// A file that cannot be read (not a regular file, larger than 1 MiB), holds
// a line that is not a token, or holds no tokens, is a problem: a file
// meant to hold tokens that holds none would open the gateway to everyone
// without a word.
TokensFile readTokensFile(const std::string& path);

}  // namespace tunnel
