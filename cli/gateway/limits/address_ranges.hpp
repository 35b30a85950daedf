// Address ranges such as -trusted-proxy names: "192.0.2.10", "10.0.0.0/8",
// "2001:db8::/32". An IPv4 address mapped into IPv6 is matched as IPv4.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/asio_compat.hpp"

namespace tunnel {

struct AddressRange {
    asio::ip::address base;  // with the bits beyond `bits` zero
    unsigned bits = 0;
};

// Comma-separated ranges; nothing when one is malformed (the problem, for
// the option's refusal, in `problem`).
std::optional<std::vector<AddressRange>> parseAddressRanges(std::string_view text, std::string& problem);

bool inRanges(const std::vector<AddressRange>& ranges, const asio::ip::address& address);

}  // namespace tunnel
