// The gateway's own answers (its pages, refusals and redirects, not a
// tunnel's), counted by status for the admin listener as they are sent.
#pragma once

#include <string>

#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"
#include "shared/stream.hpp"

namespace tunnel {

// sendAndClose (http_reply.hpp) within the gateway's write time, counted.
Task<void> answerAndClose(Stream& stream, std::string response, Gateway& gateway);

}  // namespace tunnel
