// The headers a local server behind the gateway can trust: who asked and
// over which scheme. Whatever a visitor claims in X-Forwarded-Proto is
// dropped; X-Forwarded-For keeps the visitor's list and gains the address
// the gateway saw.
#pragma once

#include <string>
#include <string_view>

#include "gateway/http/http_head.hpp"

namespace tunnel {

// `head` (raw, as read) with every X-Forwarded-For and X-Forwarded-Proto
// line taken out and, before the empty line, "X-Forwarded-For: " with the
// values sent and then `appended` (the address the gateway saw; empty when
// a trusted proxy's list already ends with the visitor), and
// "X-Forwarded-Proto: " `scheme`. Every other byte stays as it was.
// `parsed` is `head` parsed.
std::string forwardedHead(std::string_view head, const RequestHead& parsed, std::string_view appended,
                          std::string_view scheme);

}  // namespace tunnel
