// application/x-www-form-urlencoded texts: the approval page's query
// strings and form bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

// "+" becomes a space and "%XX" the byte XX; nothing for a malformed
// percent escape.
std::optional<std::string> urlDecode(std::string_view text);

// The decoded value of the first field named `name` in "a=1&b=2"; nothing
// when the field is missing or malformed.
std::optional<std::string> formValue(std::string_view encoded, std::string_view name);

struct Target {
    std::string_view path;
    std::string_view query;  // after "?", without it
};

// Splits a request target at the first "?".
Target splitTarget(std::string_view target);

}  // namespace tunnel
