// The control port. A connection's first line tells what it is: a tunnel's
// control connection ("REGISTER SUBDOMAIN [token=TOKEN]") or a data
// connection for one announced public connection ("DATA ID").
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/streams/connection.hpp"
#include "gateway/gateway.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// The most the gateway accepts as a first line from outside.
inline constexpr std::size_t controlLineLimit = 4096;

struct RegisterRequest {
    std::string subdomain;
    std::string token;
    bool tokenGiven = false;  // " token=" was there, even with nothing after it
};

// Nothing when the trimmed line is not a REGISTER line at all. "REGISTER"
// alone (an empty subdomain, trimmed) still is one. The subdomain is all
// that comes before the first " token=", spaces included: a client sends
// the -subdomain its user typed as it is, and the refusal must name that.
std::optional<RegisterRequest> parseRegister(std::string_view trimmed);

// The refusal (without "ERROR ") of a registration whose token is not one
// of the gateway's; it names the client's option, as its user typed it.
inline constexpr std::string_view tokenNotAcceptedText =
    "token not accepted by this gateway: ask its operator for one, or leave out -token to wait for approval";

// The refusal line's text (without "ERROR " and the line feed) for a
// request whose subdomain can be no tunnel's name, or nothing. Whether the
// name is online is the names' to say (tunnel_names.hpp).
std::optional<std::string> refusalReason(const RegisterRequest& request);

// "subdomain \"NAME\" is already in use"
std::string takenText(std::string_view subdomain);

// A tunnel client's data connection, whose DATA line named `id`: joined
// with the public connection that waits for it, passed on to the node of
// the fleet that announced it, or closed.
Task<void> deliverData(std::unique_ptr<Connection> connection, std::string id, Gateway& gateway);

Task<void> serveControlPort(std::unique_ptr<Connection> connection, Gateway& gateway);

}  // namespace tunnel
