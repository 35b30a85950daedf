// Cookies stay with the tunnel that set them. Every tunnel is a name under
// one domain, so a Set-Cookie whose Domain is the gateway's domain (or
// another tunnel's name, or any parent) would reach every other tunnel the
// visitor opens. Such a Domain attribute is dropped, not the header: the
// cookie then belongs to the tunnel's own host alone, which is what an
// application run behind a tunnel needs, and its login still works.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/http/http_head.hpp"

namespace tunnel {

// True when a cookie's Domain attribute value covers the tunnel `name`'s
// host and nothing more (NAME.DOMAIN or NAME.localhost, in any case,
// with or without the leading dot).
bool cookieDomainIsTunnels(std::string_view value, std::string_view name, std::string_view domain);

// One Set-Cookie value with every Domain attribute that covers more than
// the tunnel's host removed.
std::string cookieForTunnel(std::string_view value, std::string_view name, std::string_view domain);

// The answer head as the visitor gets it, rebuilt, when a Set-Cookie in it
// needs a Domain removed; nothing when `text` goes as it is. Cheap for the
// usual head: only Set-Cookie values are looked at, nothing is copied.
std::optional<std::string> headForVisitor(std::string_view text, const AnswerHead& head, std::string_view name,
                           std::string_view domain);

}  // namespace tunnel
