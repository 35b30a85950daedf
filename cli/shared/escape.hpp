// Outside text shown to people: quoted for the option listing and the
// gateway's log, or made harmless for the terminal.
#pragma once

#include <string>
#include <string_view>

namespace tunnel {

// A text in double quotes with backslash escapes for quotes, backslashes
// and anything that does not print.
std::string quoted(std::string_view text);

// Text from outside (gateway, public clients, local server) made safe for
// the terminal: C0 controls, DEL and C1 controls are shown escaped
// (\x1b, \u009b); everything else, valid UTF-8 or not, is kept.
std::string terminalSafe(std::string_view text);

// For a request row, where a visitor's text sits beside the developer's
// own columns: terminalSafe, and the bidirectional controls (U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) escaped too (\u202e), as
// they would reorder what the row shows. Other invisible characters are
// kept as terminalSafe keeps them.
std::string rowSafe(std::string_view text);

}  // namespace tunnel
