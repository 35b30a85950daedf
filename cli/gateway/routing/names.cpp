/*
 * Makes, checks and recognises tunnel names. One label rule, isDnsLabel, decides throughout: what
 * stands in front of the suffix in a Host value must pass it, and so must a suggestion for a
 * mistyped name before it is offered. Fresh names are put together from two word lists and a
 * random number. Nothing here keeps state or knows which names are taken, so two fresh names can
 * be equal.
 */
#include "gateway/routing/names.hpp"

#include <array>

#include "gateway/tunnels/random_id.hpp"
#include "shared/escape.hpp"

namespace tunnel {

namespace {

constexpr std::array<std::string_view, 32> adjectives{
    "amber", "brave", "calm", "clever", "crisp", "eager", "fancy", "gentle", "glad", "golden", "happy",
    "jolly", "keen", "kind", "lively", "lucky", "merry", "mighty", "misty", "noble", "proud", "quick",
    "quiet", "rapid", "shiny", "silver", "smooth", "sunny", "swift", "tidy", "vivid", "witty"};

constexpr std::array<std::string_view, 32> nouns{
    "badger", "beacon", "bison", "breeze", "brook", "canyon", "cedar", "comet", "coral", "falcon", "fern",
    "harbor", "heron", "island", "lagoon", "lantern", "maple", "meadow", "otter", "panda", "pebble", "pine",
    "planet", "raven", "river", "robin", "summit", "thunder", "tiger", "valley", "walrus", "willow"};

// True for empty text as well, so withoutPort also drops a bare colon: "host:" becomes "host".
bool allDigits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "host:port" -> "host"; an IPv6 literal never names a tunnel anyway.
std::string_view withoutPort(std::string_view host)
{
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && allDigits(host.substr(colon + 1))) host = host.substr(0, colon);
    return host;
}

// The label in front of ".suffix", if `host` is exactly one label and it.
std::optional<std::string> labelBefore(std::string_view host, std::string_view suffix)
{
    // The size check keeps the index on the next line from wrapping below zero, and an empty
    // suffix matches nothing. For "app.localhost", 13 characters against 9, the dot is looked for
    // at index 3 and "app" is left; "a.b.localhost" leaves "a.b", which isDnsLabel refuses for its
    // dot.
    if (suffix.empty() || host.size() <= suffix.size() + 1) return std::nullopt;
    if (!host.ends_with(suffix) || host[host.size() - suffix.size() - 1] != '.') return std::nullopt;
    std::string_view label = host.substr(0, host.size() - suffix.size() - 1);
    if (!isDnsLabel(label)) return std::nullopt;
    return std::string(label);
}

// Letters lowered, every run of anything else but digits made one hyphen,
// no hyphen at either end, at most 63 characters: "My App" -> "my-app".
std::string nameLike(std::string_view typed)
{
    std::string name;
    for (char c : typed) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (kept) name += c;
        else if (!name.empty() && name.back() != '-') name += '-';
    }
    // Cut first, trimmed after: the cut can leave a hyphen as the 63rd character.
    if (name.size() > 63) name.resize(63);
    while (!name.empty() && name.back() == '-') name.pop_back();
    return name;
}

}  // namespace

std::string invalidSubdomainText(std::string_view name)
{
    std::string text = "invalid subdomain " + quoted(name) +
                       ": use 1 to 63 lower-case letters, digits or hyphens (not first or last)";
    const std::string like = nameLike(name);
    // `like` is empty when nothing typed was an ASCII letter or digit, as with "!!!"; the text
    // then ends without a suggestion.
    if (isDnsLabel(like)) text += ", such as -subdomain " + like;
    return text;
}

bool isDnsLabel(std::string_view name)
{
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string readableName()
{
    std::string name(adjectives[randomBelow(static_cast<std::uint32_t>(adjectives.size()))]);
    name += '-';
    name += nouns[randomBelow(static_cast<std::uint32_t>(nouns.size()))];
    name += '-';
    const auto number = randomBelow(10000);
    // Digits from thousands to units, so zeros in front stay: 412 gives 0, 4, 1, 2.
    for (std::uint32_t scale = 1000; scale > 0; scale /= 10) name += static_cast<char>('0' + number / scale % 10);
    return name;
}

std::optional<std::string> subdomainFromHost(std::string_view host, std::string_view domain)
{
    std::string lowered = lowerCased(withoutPort(host));
    // A view into `lowered`, which must outlive it. The port is already gone, so a dot in front of
    // it is now last: "App.localhost.:8080" is "app.localhost." here and names "app".
    std::string_view bare = lowered;
    if (bare.ends_with('.')) bare.remove_suffix(1);
    if (auto name = labelBefore(bare, "localhost")) return name;
    std::string loweredDomain = lowerCased(domain);
    std::string_view suffix = loweredDomain;
    if (suffix.ends_with('.')) suffix.remove_suffix(1);
    return labelBefore(bare, suffix);
}

}  // namespace tunnel
