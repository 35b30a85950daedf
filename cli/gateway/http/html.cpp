/*
 * Builds complete HTML pages around a caller's markup, with the style sheet inline so that a page
 * needs no second request.
 */
#include "gateway/http/html.hpp"

namespace tunnel {

std::string escapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Each input character is looked at once, so the "&" of an entity just written is not escaped
    // again: "a<b&c" becomes "a&lt;b&amp;c".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string htmlPage(std::string_view title, std::string_view bodyHtml)
{
    // Escaped once for both places it appears, the title element and the heading.
    const std::string escapedTitle = escapeHtml(title);
    std::string page =
        "<!DOCTYPE html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>";
    page += escapedTitle;
    page +=
        " - Tarvelune tunnel gateway</title>\n"
        "<style>\n"
        "body{font-family:system-ui,sans-serif;max-width:40em;margin:3em auto;padding:0 1em;line-height:1.5}\n"
        "code{background:#f2f2f2;padding:.1em .3em;border-radius:3px}\n"
        "button{font-size:1em;padding:.5em 1.4em;margin:0 .6em .6em 0;cursor:pointer}\n"
        "th{text-align:left;padding-right:1em;font-weight:normal;color:#555}\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<h1>";
    page += escapedTitle;
    page += "</h1>\n";
    // Goes in as it is, so a caller must escape every outside value before building this markup.
    page += bodyHtml;
    page += "</body>\n</html>\n";
    return page;
}

}  // namespace tunnel
