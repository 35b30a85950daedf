/*
 * Draws bytes from the system in parts and builds hex ids and bounded numbers from them. Both
 * builders end the process on a failed draw, so neither goes on with bytes that were not filled.
 */
#include "gateway/tunnels/random_id.hpp"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include "shared/output.hpp"

namespace tunnel {

bool secureRandomBytes(void* data, std::size_t size)
{
    // getentropy() hands out at most 256 bytes per call.
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const std::size_t part = size < 256 ? size : 256;
        if (::getentropy(bytes, part) != 0) return false;
        bytes += part;
        size -= part;
    }
    return true;
}

std::string randomId()
{
    unsigned char bits[16];
    if (!secureRandomBytes(bits, sizeof bits)) fatalLog("Failed to read the system's secure random source");
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * sizeof bits);
    // The high half comes first and zeros are kept: 0x0A gives "0a", so 16 bytes make 32 digits.
    for (unsigned char b : bits) {
        id += digits[b >> 4];
        id += digits[b & 0xF];
    }
    return id;
}

std::uint32_t randomBelow(std::uint32_t bound)
{
    // Values at or above the largest multiple of `bound` are drawn again.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    // For a bound of 10 the limit is 4294967295 - 5 = 4294967290: the six values from there up are
    // redrawn, leaving each remainder equally often.
    for (;;) {
        std::uint32_t value = 0;
        if (!secureRandomBytes(&value, sizeof value)) fatalLog("Failed to read the system's secure random source");
        if (value < limit) return value % bound;
    }
}

}  // namespace tunnel
