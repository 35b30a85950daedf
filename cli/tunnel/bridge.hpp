// One public connection, bridged: a fresh local connection and a fresh data
// connection to the gateway, bytes copied both ways, and one request row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/asio_compat.hpp"
#include "shared/relay.hpp"

namespace tunnel {

struct RequestFields {
    std::string method = "GET";
    std::string path = "/";
};

// Method and path from the request line: fields 1 and 2 when the trimmed
// line, split at every single space, has at least two.
RequestFields requestFields(std::string_view requestLine);

// Fields 2 to last of the trimmed status line, joined by single spaces;
// "---" when there is only one field.
std::string statusText(std::string_view statusLine);

Task<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress, std::string connectionId);

}  // namespace tunnel
