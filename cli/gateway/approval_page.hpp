// The web port: the page where the developer approves or denies a tunnel
// that registered without a valid token.
//
//   GET  /developer-tunnels/auth?session=ID   shows the request, with Approve and Deny
//   POST /developer-tunnels/auth              session, secret, decision=approve|deny
//
// The page carries a per-session secret that the decision must send back,
// so another site cannot decide by posting a form of its own. A session is
// used up by its decision.
#pragma once

#include <cstddef>
#include <string_view>

#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

inline constexpr std::string_view approvalPath = "/developer-tunnels/auth";
inline constexpr std::size_t approvalBodyLimit = 8 * 1024;

Task<void> serveApprovalPage(Socket socket, Gateway& gateway);

}  // namespace tunnel
