// The authtokens in use. A reload of the tokens file (SIGHUP) replaces
// them while connections on every loop check tokens: a check takes the
// set in use under the lock and keeps its own reference while it compares.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tunnel {

using Tokens = std::vector<std::string>;

struct TokenSet {
    mutable std::mutex mutex;
    std::shared_ptr<const Tokens> inUse = std::make_shared<const Tokens>();  // under mutex
};

std::shared_ptr<const Tokens> tokensInUse(const TokenSet& set);
void useTokens(TokenSet& set, Tokens tokens);

}  // namespace tunnel
