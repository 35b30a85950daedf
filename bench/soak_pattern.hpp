// Bodies whose every byte is known to both ends, for the soak run: the
// origin and the load generator derive them from a seed and check what
// arrives by its 64-bit digest, so a lost, added or altered byte anywhere
// in a body is seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Writes bytes [offset, offset + n) of the body of `seed` into `out`.
void fillPattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n);

// FNV-1a, 64 bits, fed piece by piece.
struct Digest {
    std::uint64_t value = 0xcbf29ce484222325ULL;
    void add(const char* bytes, std::size_t n);
};

// The digest of the first `length` bytes of the body of `seed`.
std::uint64_t patternDigest(std::uint64_t seed, std::uint64_t length);

std::string hex64(std::uint64_t value);

}  // namespace bench
