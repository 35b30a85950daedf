/*
 * Swaps the token list by pointer under a mutex, so a list already handed out stays unchanged and
 * alive.
 */
#include "gateway/approval/token_set.hpp"

namespace tunnel {

std::shared_ptr<const Tokens> tokensInUse(const TokenSet& set)
{
    std::lock_guard lock(set.mutex);
    return set.inUse;
}

void useTokens(TokenSet& set, Tokens tokens)
{
    auto replacement = std::make_shared<const Tokens>(std::move(tokens));
    std::lock_guard lock(set.mutex);
    set.inUse = std::move(replacement);
}

}  // namespace tunnel
