/*
 * Reads authtokens from lists and file text, and checks a given token against the accepted ones.
 * Parsing a file is all or nothing, while checking runs through the whole list, with sameSecret
 * doing each comparison.
 */
#include "gateway/approval/tokens.hpp"

#include "gateway/tunnels/random_id.hpp"
#include "shared/trim.hpp"
#include "tunnel/deployment.hpp"

namespace tunnel {

std::vector<std::string> splitList(std::string_view text)
{
    std::vector<std::string> out;
    for (;;) {
        const auto comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

namespace {

// Why `line` is not a token; empty when it is one.
std::string notATokenBecause(std::string_view line)
{
    for (char c : line)
        if (c < '!' || c > '~') return "it holds a space, a control character or a byte that is not ASCII";
    if (line.size() > tokenLengthLimit) return "longer than " + std::to_string(tokenLengthLimit) + " characters";
    return {};
}

}  // namespace

TokenLines tokenLines(std::string_view fileText)
{
    TokenLines out;
    for (std::size_t number = 1; !fileText.empty(); ++number) {
        const auto lf = fileText.find('\n');
        const std::string_view line = trimmedLine(fileText.substr(0, lf));
        fileText = lf == std::string_view::npos ? std::string_view{} : fileText.substr(lf + 1);
        if (line.empty() || line.starts_with('#')) continue;
        if (std::string why = notATokenBecause(line); !why.empty()) {
            // Returns a new result, so tokens gathered from earlier lines are dropped. The number
            // counts blank and comment lines too, matching what an editor shows.
            return {{}, "line " + std::to_string(number) + " is not a token: " + why};
        }
        out.tokens.emplace_back(line);
    }
    return out;
}

bool sameSecret(std::string_view a, std::string_view b)
{
    // volatile keeps the compiler from turning the loop into an early exit.
    volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
    // Runs over the longer text, with the shorter one wrapping round. "ab" against "abab" matches
    // at every byte, so only the length difference put into `diff` at the start makes them
    // unequal. The empty checks below avoid a modulo by zero.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = a.empty() ? 0 : static_cast<unsigned char>(a[i % a.size()]);
        const unsigned char y = b.empty() ? 0 : static_cast<unsigned char>(b[i % b.size()]);
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

bool tokenAccepted(const std::vector<std::string>& accepted, std::string_view given)
{
    // An empty token is refused even if the list holds an empty entry.
    if (given.empty()) return false;
    bool found = false;
    // sameSecret stands left of the ||, since on the right it would be skipped once a match was
    // found.
    for (const auto& token : accepted) found = sameSecret(token, given) || found;
    return found;
}

std::string freshToken() { return std::string(sampleTokenPrefix) + randomId(); }

}  // namespace tunnel
