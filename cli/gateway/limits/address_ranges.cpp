/*
 * Turns a comma-separated list of addresses into ranges and tests addresses against them. Parsing
 * and testing share two steps, unmapping IPv4-mapped IPv6 and clearing the bits past the prefix,
 * so a membership test comes down to comparing the masked address with a stored base. One
 * malformed item discards the whole list.
 */
#include "gateway/limits/address_ranges.hpp"

#include <algorithm>

#include "shared/numbers.hpp"

namespace tunnel {

namespace {

asio::ip::address unmapped(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

template <class Bytes>
void keepBits(Bytes& bytes, unsigned bits)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned from = static_cast<unsigned>(i) * 8;
        // Testing this first keeps the unsigned `bits - from` below from wrapping. With 20 bits,
        // bytes 0 and 1 stay, byte 2 is masked with 0xff << 4 and keeps its top four bits, and
        // byte 3 becomes 0.
        if (from >= bits) bytes[i] = 0;
        else if (bits - from < 8) bytes[i] = static_cast<unsigned char>(bytes[i] & (0xff << (8 - (bits - from))));
    }
}

asio::ip::address masked(const asio::ip::address& address, unsigned bits)
{
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        keepBits(bytes, bits);
        return asio::ip::address_v4(bytes);
    }
    auto bytes = address.to_v6().to_bytes();
    keepBits(bytes, bits);
    // Built from the bytes alone, so an IPv6 scope id is dropped and cannot affect a match.
    return asio::ip::address_v6(bytes);
}

std::optional<AddressRange> parseRange(std::string_view text)
{
    const auto slash = text.find('/');
    std::error_code ec;
    const auto address = unmapped(asio::ip::make_address(std::string(text.substr(0, slash)), ec));
    if (ec) return std::nullopt;
    const unsigned most = address.is_v4() ? 32 : 128;
    unsigned bits = most;
    if (slash != std::string_view::npos) {
        auto value = parseDecimal(text.substr(slash + 1), most);
        if (!value) return std::nullopt;
        bits = static_cast<unsigned>(*value);
    }
    return AddressRange{masked(address, bits), bits};
}

}  // namespace

std::optional<std::vector<AddressRange>> parseAddressRanges(std::string_view text, std::string& problem)
{
    // Empty text gives an empty list, which matches no address, rather than a failure.
    std::vector<AddressRange> ranges;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        auto range = parseRange(item);
        if (!range) {
            problem = "not ADDRESS or ADDRESS/BITS: " + std::string(item);
            return std::nullopt;
        }
        ranges.push_back(*range);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return ranges;
}

bool inRanges(const std::vector<AddressRange>& ranges, const asio::ip::address& address)
{
    const auto plain = unmapped(address);
    return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& range) {
        return range.base.is_v4() == plain.is_v4() && masked(plain, range.bits) == range.base;
    });
}

}  // namespace tunnel
