// The lines that open a peer link between two nodes of a fleet (VISIT and
// PAGE), and the value of a name's key in the fleet's store: whatever comes,
// a line that parses writes back as a line that parses the same, and an
// owner has a node and a mark.
#include "fuzz_support.hpp"
#include "gateway/fleet/peer_lines.hpp"
#include "gateway/fleet/peer_owners.hpp"

using fuzzing::check;
using namespace tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzzing::asText(data, size);
    if (const auto visit = parseVisit(text)) {
        const std::string line = visitLine(*visit);
        const auto again = parseVisit(std::string_view(line).substr(0, line.size() - 1));
        check(again && again->name == visit->name && again->tunnel == visit->tunnel &&
                  again->scheme == visit->scheme && again->port == visit->port,
              "a VISIT line writes back as one that parses the same");
        check(visit->scheme == "http" || visit->scheme == "https", "a visit's scheme is http or https");
        check(visit->port != 0, "a visit's port is not 0");
    }
    if (const auto page = parsePage(text)) {
        const std::string line = pageLine(*page);
        const auto again = parsePage(std::string_view(line).substr(0, line.size() - 1));
        check(again && again->scheme == page->scheme && again->port == page->port && again->visitor == page->visitor,
              "a PAGE line writes back as one that parses the same");
        check(!page->visitor.empty(), "a page's visitor has an address");
    }
    if (const auto owner = parseOwner(text)) {
        check(!owner->node.empty() && !owner->tunnel.empty(), "an owner has a node and a mark");
    }
    return 0;
}
