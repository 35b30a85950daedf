// Base64 (RFC 4648, with padding): etcd's JSON gateway carries keys and
// values as bytes in this form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

std::string base64Encode(std::string_view bytes);

// Nothing when `text` is not padded base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tunnel
