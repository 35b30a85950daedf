// Socket reads and writes for the bench tools. Every read goes through one
// scratch buffer per thread, filled only once the socket is ready and
// emptied before anything else runs, so an idle connection holds no buffer
// and 9,000 held connections cost the tools next to nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "shared/asio_compat.hpp"

namespace bench {

using tunnel::Endpoint;
using tunnel::Socket;
using tunnel::Task;

inline constexpr std::size_t ioChunkSize = 256 * 1024;

// A body whose length is not given runs to the end of the stream.
inline constexpr std::uint64_t untilEnd = std::numeric_limits<std::uint64_t>::max();

// Nagle off, as browsers and servers set it, and non-blocking for the
// read-first loops below.
void prepare(Socket& socket);

// Appends whatever has arrived to `buffered`, waiting until something has.
Task<std::error_code> readMore(Socket& socket, std::string& buffered);

// Reads until `buffered` starts with a whole head; sets its length.
Task<std::error_code> readHead(Socket& socket, std::string& buffered, std::size_t& length);

// Consumes `count` body bytes, those already in `buffered` first, and
// keeps up to `keepLimit` of them in `kept`. With `untilEnd`, the end of
// the stream ends the body without an error.
Task<std::error_code> readBody(Socket& socket, std::string& buffered, std::uint64_t count, std::string& kept,
                               std::size_t keepLimit = 0);

// Writes `count` filler bytes.
Task<std::error_code> writeFiller(Socket& socket, std::uint64_t count);

// Parses "host:port" with a numeric host ("[::1]:port" for IPv6).
bool parseEndpoint(const std::string& text, Endpoint& endpoint);

}  // namespace bench
