// The first line of a control connection as a stranger could send it:
// the REGISTER line and whether it can be served.
#include "fuzz_support.hpp"
#include "gateway/tunnels/control_side.hpp"
#include "gateway/routing/names.hpp"
#include "shared/trim.hpp"

using fuzzing::check;
using namespace tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view trimmed = trimmedLine(fuzzing::asText(data, size));
    auto request = parseRegister(trimmed);
    if (!request) return 0;
    check(trimmed.starts_with("REGISTER"), "only a REGISTER line registers");
    check(request->subdomain.find(" token=") == std::string::npos, "the subdomain ends at the first token part");
    check(trimmed.find(request->subdomain) != std::string_view::npos, "the subdomain comes from the line");
    check(trimmed.ends_with(request->token), "the token is the rest of the line");
    check(request->tokenGiven || request->token.empty(), "a token only from a token part");

    auto refusal = refusalReason(*request);
    // A refusal reaches the user's terminal: the line they typed is shown
    // escaped.
    if (refusal)
        for (unsigned char c : *refusal) check(c >= 0x20 && c != 0x7F, "a refusal holds no control byte");
    if (!refusal) {
        check(request->subdomain == randomSubdomain || isDnsLabel(request->subdomain),
              "only DNS labels or random are served");
    }
    return 0;
}
