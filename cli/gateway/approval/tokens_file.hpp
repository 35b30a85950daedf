// A tokens file (-tokens-file): one authtoken per line. Read once before
// the gateway serves anything, and again on SIGHUP on a thread of its own:
// reading a file blocks.
#pragma once

#include <string>
#include <vector>

namespace tunnel {

struct TokensFile {
    std::vector<std::string> tokens;
    std::string problem;  // empty when the file gave tokens
};

// A file that cannot be read, or holds no tokens, is a problem: a file
// meant to hold tokens that holds none would open the gateway to everyone
// without a word.
TokensFile readTokensFile(const std::string& path);

}  // namespace tunnel
