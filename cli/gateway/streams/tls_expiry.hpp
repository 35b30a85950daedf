// The certificate in use is looked at again once a day: a gateway that runs
// for months would otherwise say nothing of it between its reloads, and a
// renewal that keeps failing shows only when browsers refuse the old one.
#pragma once

#include <chrono>

#include "gateway/streams/tls_reload.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Logs expiryWarning's line for the certificate in use, if it has one.
void warnIfExpiring(const TlsState& state, UtcSeconds now);

// Calls warnIfExpiring every `period` for as long as the loop runs. It
// reads no file: the end of the certificate in use is kept with it.
// `state` must outlive the loop.
void checkExpiryEvery(asio::io_context& io, const TlsState& state, std::chrono::milliseconds period);

}  // namespace tunnel
