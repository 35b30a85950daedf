/*
 * Decodes form fields on demand, scanning the encoded text anew for each lookup. Fields are split
 * at "&" and "=" before percent-decoding, so an encoded "%26" or "%3D" stays part of a name or
 * value.
 */
#include "gateway/approval/form.hpp"

#include "shared/numbers.hpp"

namespace tunnel {

std::optional<std::string> urlDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must be present: "%4" is refused here, while "%41" gives 4 * 16 + 1 =
            // 65, "A".
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> formValue(std::string_view encoded, std::string_view name)
{
    while (!encoded.empty()) {
        const auto amp = encoded.find('&');
        std::string_view field = encoded.substr(0, amp);
        encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
        const auto eq = field.find('=');
        auto fieldName = urlDecode(field.substr(0, eq));
        // An undecodable name is skipped, but a malformed value ends the search: "a=%&a=1" gives
        // nothing for "a".
        if (!fieldName || *fieldName != name) continue;
        return urlDecode(eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1));
    }
    return std::nullopt;
}

Target splitTarget(std::string_view target)
{
    // Both parts are views into the caller's text, which must outlive them.
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {target, {}};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

}  // namespace tunnel
