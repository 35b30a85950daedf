// The tokens file read again on SIGHUP, without a restart. Tokens added
// work from the next registration; a token removed is refused from then on
// like a wrong one, and the tunnels online that registered with it end.
// A file that cannot be read or holds no tokens leaves the tokens in use
// as they are, and the log says why, once per reload.
#pragma once

#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Listens for SIGHUP for as long as the loop runs, when the gateway reads
// a tokens file. `gateway` must outlive the loop.
void reloadTokensOnHangUp(asio::io_context& io, Gateway& gateway);

}  // namespace tunnel
