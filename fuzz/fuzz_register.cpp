// The first line of a control connection as a stranger could send it:
// the REGISTER line and whether it can be served.
#include "fuzz_support.hpp"
#include "gateway/control_side.hpp"
#include "gateway/names.hpp"
#include "shared/trim.hpp"

using fuzzing::check;
using namespace tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view trimmed = trimmedLine(fuzzing::asText(data, size));
    auto request = parseRegister(trimmed);
    if (!request) return 0;
    check(trimmed.starts_with("REGISTER"), "only a REGISTER line registers");
    check(request->subdomain.find(' ') == std::string::npos, "the subdomain is one word");
    check(trimmed.find(request->subdomain) != std::string_view::npos, "the subdomain comes from the line");
    check(trimmed.ends_with(request->token), "the token is the rest of the line");

    const Registry empty;
    auto refusal = refusalReason(*request, empty);
    if (!refusal) {
        check(request->wellFormed, "a malformed line is refused");
        check(request->subdomain == randomSubdomain || isDnsLabel(request->subdomain),
              "only DNS labels or random are served");
    }
    return 0;
}
