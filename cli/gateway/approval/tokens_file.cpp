#include "gateway/approval/tokens_file.hpp"

#include "gateway/approval/tokens.hpp"
#include "gateway/text_file.hpp"

namespace tunnel {

TokensFile readTokensFile(const std::string& path)
{
    TextFile file = readTextFile(path);
    if (!file.problem.empty()) return {{}, file.problem};
    TokensFile out{tokenLines(file.text), {}};
    if (out.tokens.empty()) out.problem = "no tokens in it";
    return out;
}

}  // namespace tunnel
