// The approval page, where the gateway's operator approves or denies a
// tunnel that registered without a valid token.
//
//   GET  /developer-tunnels/auth?session=ID   shows the request and a sign-in form
//   POST /developer-tunnels/auth              session, secret, token, decision=approve|deny
//
// Deciding takes one of the gateway's authtokens: whoever registered knows
// the session id and can fetch the page, so neither the id nor anything the
// page hands out decides on its own. A session allows a few wrong tokens;
// then the registration is refused. The page answers only requests
// addressed to a host it serves, and refuses forms posted from a foreign
// origin. The form still carries a per-session secret, for browsers that
// send no Origin.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/streams/connection.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http/http_head.hpp"
#include "gateway/routing/served_hosts.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

inline constexpr std::string_view approvalPath = "/developer-tunnels/auth";
inline constexpr std::size_t approvalBodyLimit = 8 * 1024;
// A browser's request for this page (a few cookies at most) fits easily;
// the 64 KiB that a tunnel's visitors may send is more than the page needs.
inline constexpr std::size_t approvalHeadLimit = 8 * 1024;
inline constexpr int signInAttempts = 5;

// Answers one request whose head has already been read from `connection`
// (a form that follows is still in its reader) and closes the connection.
// `mine` are the hosts that the port the request came to serves; wrong
// authtokens count against `addressKey`; over TLS the page asks browsers to
// come back over https only.
Task<void> answerApproval(Connection& connection, const Request& request, Gateway& gateway, ServedHosts mine,
                          std::string addressKey, bool tls);

// The web port: one request per connection, for the local host names and
// the -domain on the web port. (The public ports answer the -domain itself
// with this page too, through answerApproval.)
// The session a request for the page names in its target: a link's GET
// and the page's own form (whose action names it too) alike. On a node of
// a fleet, the session's node serves the page.
std::optional<std::string> targetSession(const Request& request);

Task<void> serveApprovalPage(std::unique_ptr<Connection> connection, Gateway& gateway);

}  // namespace tunnel
