// What the names' calls share: how each runs under the names' lock, on the
// caller's own loop.
#pragma once

#include <mutex>
#include <type_traits>

#include "gateway/approval/tokens.hpp"
#include "gateway/tunnels/tunnel_names.hpp"

namespace tunnel {

// Runs `work` while holding the names' lock, on the caller's own loop.
// A hop to one loop for every call cost more than the lock: each request
// for a tunnel makes three calls (find, announce, take), and with a hop
// each one woke another thread and waited for it. `work` never waits:
// what it hands to other loops (a line to queue, a timer to wake) is
// posted there.
template <class Work>
auto inOneStep(TunnelNames& names, Work work) -> Task<std::invoke_result_t<Work&, Registry&>>
{
    std::lock_guard lock(names.mutex);
    co_return work(names.registry);
}

// The token the tunnel registered with was removed from the tokens in use.
inline bool tokenRevoked(const Tunnel& tunnel, const TokenSet& tokens)
{
    return !tunnel.token.empty() && !tokenAccepted(*tokensInUse(tokens), tunnel.token);
}

}  // namespace tunnel
