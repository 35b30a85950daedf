// A body fed to the framing in pieces, as reads bring it, for the fuzz
// targets of both directions' heads.
#pragma once

#include <algorithm>
#include <string_view>

#include "fuzz_support.hpp"
#include "gateway/http/request_framing.hpp"

namespace fuzzing {

// The body fed in pieces of `piece` bytes; the bytes taken and the end.
inline tunnel::BodyStep fedInPieces(tunnel::Framing framing, std::string_view bytes, std::size_t piece)
{
    using namespace tunnel;
    BodyProgress progress = startBody(framing);
    BodyStep total;
    while (total.status == BodyStatus::more && !bytes.empty()) {
        const BodyStep step = advanceBody(progress, bytes.substr(0, piece));
        check(step.taken <= std::min(piece, bytes.size()), "never takes more than it is given");
        check(step.status != BodyStatus::more || step.taken == std::min(piece, bytes.size()),
              "a body that goes on takes all it is given");
        total.taken += step.taken;
        total.status = step.status;
        bytes.remove_prefix(step.taken);
    }
    return total;
}

}  // namespace fuzzing
