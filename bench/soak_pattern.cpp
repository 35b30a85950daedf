/*
 * Generates a pseudorandom byte stream computable from seed and position alone, and digests it.
 * The stream is made of 8-byte words, each mixed from the seed and the word's index, so a range
 * can start anywhere without the bytes before it. patternDigest feeds the stream through Digest in
 * chunks; the chunk size does not affect the result.
 */
#include "soak_pattern.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

namespace {

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

void fillPattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n)
{
    const std::uint64_t base = mix(seed);
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t at = offset + done;
        // At position 13 the word index is 1 and `from` is 5, so at most 3 bytes are taken before
        // the next word starts.
        const std::uint64_t word = mix(base ^ (at >> 3));
        const unsigned from = static_cast<unsigned>(at & 7);
        const std::size_t take = std::min<std::size_t>(8 - from, n - done);
        for (std::size_t i = 0; i < take; ++i) out[done + i] = static_cast<char>(word >> (8 * (from + i)));
        done += take;
    }
}

void Digest::add(const char* bytes, std::size_t n)
{
    std::uint64_t h = value;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 0x100000001b3ULL;
    }
    value = h;
}

std::uint64_t patternDigest(std::uint64_t seed, std::uint64_t length)
{
    // Kept per thread, so concurrent calls never share the buffer.
    thread_local std::vector<char> chunk(64 * 1024);
    Digest digest;
    for (std::uint64_t offset = 0; offset < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
        fillPattern(seed, offset, chunk.data(), n);
        digest.add(chunk.data(), n);
        offset += n;
    }
    return digest.value;
}

std::string hex64(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace bench
