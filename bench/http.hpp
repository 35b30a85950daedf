// The few pieces of HTTP/1.1 text the bench origin and load generator need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// A head larger than this is refused: the bench only sends small ones.
inline constexpr std::size_t headLimit = 64 * 1024;

// Length of the head (through its blank line) at the start of `bytes`;
// nothing while it is incomplete.
std::optional<std::size_t> headLength(std::string_view bytes);

// The first line without its line ending.
std::string_view startLine(std::string_view head);

// Field `index` (from 0) of the start line split at spaces; empty if absent.
std::string_view startField(std::string_view head, int index);

// The first value of header `name` (compared without regard to case),
// without surrounding blanks.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name);

std::optional<std::uint64_t> parseCount(std::string_view text);
std::optional<std::uint64_t> contentLength(std::string_view head);

// HTTP/1.1 keeps the connection unless `Connection: close` says otherwise;
// HTTP/1.0 closes unless asked to keep it.
bool closesAfter(std::string_view head);

}  // namespace bench
