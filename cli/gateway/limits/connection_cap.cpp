/*
 * Derives the connection cap from the process's descriptor limit and admits connections by their
 * place in the count, logging refusals once per spell at the cap.
 */
#include "gateway/limits/connection_cap.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "shared/output.hpp"

namespace tunnel {

namespace {

std::size_t descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t connectionCapFor(std::size_t wanted)
{
    const std::size_t limit = descriptorLimit();
    // 1024 descriptors give 960; 100, too few for the full reserve, are halved to 50.
    const std::size_t allowed = limit > 2 * reservedDescriptors ? limit - reservedDescriptors : limit / 2;
    return wanted == 0 ? allowed : std::min(wanted, allowed);
}

bool admitConnection(ConnectionCap& cap, const CountedConnection& counted)
{
    if (counted.place <= cap.max) {
        // With a cap of 960 the flag clears below place 720, so hovering near the cap does not
        // repeat the line.
        if (counted.place < cap.max - cap.max / 4) cap.reported.store(false, std::memory_order_relaxed);
        return true;
    }
    if (!cap.reported.exchange(true, std::memory_order_relaxed)) {
        logLine("Connection cap reached: " + std::to_string(cap.max) +
                " connections open (-max-connections); new connections are closed until some end");
    }
    return false;
}

}  // namespace tunnel
