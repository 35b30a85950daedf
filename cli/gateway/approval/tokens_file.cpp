/*
 * Reads under the size limit, then splits into tokens, and stops at the first problem with no
 * tokens, so a caller need only test `problem`.
 */
#include "gateway/approval/tokens_file.hpp"

#include "gateway/approval/tokens.hpp"
#include "gateway/text_file.hpp"

namespace tunnel {

TokensFile readTokensFile(const std::string& path)
{
    TextFile file = readTextFile(path, tokensFileLimit);
    if (!file.problem.empty()) return {{}, file.problem};
    TokenLines lines = tokenLines(file.text);
    if (!lines.problem.empty()) return {{}, std::move(lines.problem)};
    TokensFile out{std::move(lines.tokens), {}};
    if (out.tokens.empty()) out.problem = "no tokens in it";
    return out;
}

}  // namespace tunnel
