// The gateway's own small HTML pages. Every value shown in a page comes
// from outside in one way or another, so every value is escaped.
#pragma once

#include <string>
#include <string_view>

namespace tunnel {

// Escapes & < > " and ' so the text is safe in element content and in
// quoted attribute values.
std::string escapeHtml(std::string_view text);

// A complete page; `title` is escaped here, `bodyHtml` must already be
// markup built from escaped values.
std::string htmlPage(std::string_view title, std::string_view bodyHtml);

}  // namespace tunnel
