/*
 * Reads the time factor from the environment, checks it and applies it to waits.
 */
#include "support/time_scale.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

namespace {

constexpr double largestScale = 100;

double readScale()
{
    const char* text = std::getenv(timeScaleVariable);
    if (!text || !*text) return 1;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The end check refuses trailing text such as "2x"; isfinite also catches NaN, which both
    // comparisons would let through.
    if (*end != '\0' || !std::isfinite(value) || value <= 0 || value > largestScale) {
        std::fprintf(stderr, "%s=%s: not a number above 0 and at most %g\n", timeScaleVariable, text, largestScale);
        std::exit(2);
    }
    return value;
}

}  // namespace

double timeScale()
{
    static const double scale = readScale();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds wait)
{
    // Rounding up keeps a short wait above zero: 1 ms at 0.5 stays 1 ms.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::ceil(static_cast<double>(wait.count()) * timeScale())));
}

}  // namespace testing_support
