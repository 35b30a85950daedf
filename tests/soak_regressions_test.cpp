// Faults that the soak and fault run (bench/soak) found, each pinned down
// where a test can reproduce it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include "shared/connect.hpp"
#include "support/sockets.hpp"

// Sanitizers reserve terabytes of address space up front, so a cap on it
// would break them rather than the code under test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SOAK_TEST_SANITIZED 1
#endif
#endif
#ifndef SOAK_TEST_SANITIZED
#define SOAK_TEST_SANITIZED 0
#endif

// Sanitized builds leave these tests out (the plain build of the same run
// has them): skipped, they would read as a condition the run failed to make.
#if !SOAK_TEST_SANITIZED
namespace {

using namespace std::chrono_literals;

// The address space this process maps now, by the kernel's account.
std::optional<rlim_t> mappedBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            return static_cast<rlim_t>(std::strtoull(line.c_str() + 7, nullptr, 10)) * 1024;
    }
    return std::nullopt;
}

std::size_t defaultThreadStack()
{
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_attr_init(&attr) != 0) return 0;
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
    return size;
}

// While it lives, the process may map only a little more than it does
// now: too little for the stack of one more thread.
struct AddressSpaceCap {
    AddressSpaceCap()
    {
        const auto mapped = mappedBytes();
        const std::size_t stack = defaultThreadStack();
        if (!mapped || stack == 0 || ::getrlimit(RLIMIT_AS, &saved) != 0) return;
        rlimit capped = saved;
        capped.rlim_cur = *mapped + stack / 2;
        active = ::setrlimit(RLIMIT_AS, &capped) == 0;
    }
    ~AddressSpaceCap()
    {
        if (active) ::setrlimit(RLIMIT_AS, &saved);
    }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

    rlimit saved{};
    bool active = false;
};

struct DialOutcome {
    std::optional<tunnel::Dialed> dialed;
    std::exception_ptr thrown;
    bool finished = false;
};

tunnel::Task<void> dialInto(DialOutcome& out, std::string address)
{
    out.dialed.emplace(co_await tunnel::connectTo(std::move(address)));
}

void dial(asio::io_context& io, DialOutcome& out, const std::string& address)
{
    asio::co_spawn(io, dialInto(out, address), [&out](std::exception_ptr thrown) {
        out.thrown = thrown;
        out.finished = true;
    });
    io.restart();
    io.run_for(10s);
}

// A host name is resolved on a helper thread. When the system cannot give
// the client one more thread (short of memory, or of threads), the lookup
// must fail like any other, so that the bridge logs its failure; it used
// to throw out of the bridge, which then ended without a word and left the
// public request to the gateway's time limit.
TEST(SoakRegressions, LookupWithoutRoomForAHelperThreadFailsWithAnError)
{
#if !defined(__linux__)
    GTEST_SKIP() << "needs /proc and an enforced RLIMIT_AS";
#endif
    int port = 0;
    const int listener = testing_support::listenLoopback(port);
    ASSERT_GE(listener, 0);
    const std::string address = "localhost:" + std::to_string(port);
    asio::io_context io(1);

    DialOutcome capped;
    bool wasCapped = false;
    {
        AddressSpaceCap cap;
        wasCapped = cap.active;
        if (wasCapped) dial(io, capped, address);
    }
    DialOutcome after;
    dial(io, after, address);
    ::close(listener);

    ASSERT_TRUE(wasCapped);
    EXPECT_TRUE(capped.finished);
    EXPECT_FALSE(capped.thrown) << "the lookup threw instead of failing with an error";
    // A helper left running by an earlier lookup in this process may still
    // take the job; a fresh process has none.
    if (capped.dialed && !capped.dialed->error.empty()) {
        EXPECT_EQ(capped.dialed->error, "dial tcp: lookup localhost: resource temporarily unavailable");
    }
    // Once threads can be had again, lookups work again.
    ASSERT_TRUE(after.dialed);
    EXPECT_EQ(after.dialed->error, "");
}

}  // namespace
#endif
