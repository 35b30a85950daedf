// Identifiers that must not be guessed (session ids, form secrets,
// connection ids), drawn from the system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tunnel {

// Fills `size` bytes from the secure random source; false if it failed.
bool secureRandomBytes(void* data, std::size_t size);

// 128 random bits as 32 lower-case hex digits. Exits the process when the
// random source fails: the gateway cannot hand out guessable ids.
std::string randomId();

// A number in [0, bound), without modulo bias; bound must not be 0.
std::uint32_t randomBelow(std::uint32_t bound);

}  // namespace tunnel
