// Sending and checking seeded soak bodies over a socket.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "io.hpp"
#include "soak_pattern.hpp"

namespace bench {

// Writes bytes [from, end) of the body of `seed`.
Task<std::error_code> writePattern(Socket& socket, std::uint64_t seed, std::uint64_t end, std::uint64_t from = 0);

// Consumes a body of `count` bytes, those already in `buffered` first,
// and digests it; bytes beyond the body stay in `buffered`.
Task<std::error_code> digestBody(Socket& socket, std::string& buffered, std::uint64_t count, Digest& digest);

}  // namespace bench
