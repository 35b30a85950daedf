// How long a test is willing to wait, scaled for the machine it runs on: a
// loaded CI machine or a sanitizer's build takes longer to do the same
// work. TUNNEL_TEST_TIME_SCALE (a number above 0, at most 100; 1 when
// unset) multiplies every wait a test gives for something to happen: its
// patience, and the support library's waits for programs, sockets and
// output. It never scales what a test asserts the programs themselves
// keep, such as a timeout the test configures and then measures.
#pragma once

#include <chrono>

namespace testing_support {

inline constexpr const char* timeScaleVariable = "TUNNEL_TEST_TIME_SCALE";

// The factor, read from the environment once; a value that is not a
// number above 0 and at most 100 ends the program with the reason.
double timeScale();

// `wait` times the factor, rounded up to a whole millisecond.
std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

}  // namespace testing_support
