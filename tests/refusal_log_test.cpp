// What refused registrations cost the gateway's log, tried on the real
// tarvelune-gateway over loopback: a stranger's junk REGISTER lines, long
// and many. Each source address is one of 127/8 (all of it is the
// loopback in the private network), so "stranger" and "visitor" are two
// addresses.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/client_output.hpp"
#include "support/local_gateway.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);

// The summing-up interval the gateway runs with here, for its
// TARVELUNE_GATEWAY_TEST_REFUSAL_SUMMARY.
constexpr auto summaryInterval = 2s;

const std::string stranger = "127.0.0.1";
const std::string visitor = "127.0.0.2";


std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

std::string repeated(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string invalidSubdomain(const std::string& quotedName, const std::string& suggestion = "")
{
    return "invalid subdomain " + quotedName + ": use 1 to 63 lower-case letters, digits or hyphens (not first or last)" +
           (suggestion.empty() ? "" : ", such as -subdomain " + suggestion);
}

class RefusalLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
        const std::string interval = std::to_string(summaryInterval.count()) + "s";
        ::setenv("TARVELUNE_GATEWAY_TEST_REFUSAL_SUMMARY", interval.c_str(), 1);
        LocalGateway started = startLocalGateway();
        ::unsetenv("TARVELUNE_GATEWAY_TEST_REFUSAL_SUMMARY");
        gateway = std::move(started.process);
        controlPort = started.controlPort;
        ASSERT_GT(controlPort, 0) << gateway.err;
        startupBytes = gateway.err.size();
    }

    void TearDown() override
    {
        if (gateway.pid > 0) stopProgram(gateway);
    }

    // Sends `line` from `source` on a new control connection; what the
    // gateway answered before it closed the connection.
    // What came before the gateway ended the connection (`timedOut` when it
    // did not, which tells a close from silence).
    Drained send(const std::string& source, const std::string& line)
    {
        OwnedFd conn = connectFrom(source, controlPort);
        sendAll(conn.fd, line);
        return readUntilClose(conn.fd, patience);
    }

    // The gateway's log since start-up, as written.
    std::string log() const { return gateway.err.substr(startupBytes); }

    // Reads the log until `done` holds for it (times masked) or patience
    // runs out; the log then.
    template <class Done>
    std::string logOnce(Done&& done, std::chrono::milliseconds limit = patience)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(maskLogTimes(log())) && std::chrono::steady_clock::now() < deadline)
            waitForOutput(gateway, "\n\n(never logged)", 50ms, true);
        return maskLogTimes(log());
    }

    Process gateway;
    int controlPort = 0;
    std::size_t startupBytes = 0;
};

// ---------------------------------------------------------------------------
// A long junk subdomain: the client hears it all, the log its first bytes.

struct JunkCase {
    const char* name;
    std::string line;     // sent as the first line
    std::string reply;    // the whole answer; empty: closed without one
    std::string logLine;  // the one line logged
};

class JunkLineTest : public RefusalLogTest, public ::testing::WithParamInterface<JunkCase> {};

TEST_P(JunkLineTest, LogsOneShortLine)
{
    const JunkCase& c = GetParam();
    const Drained ending = send(stranger, c.line);
    EXPECT_FALSE(ending.timedOut);
    EXPECT_EQ(ending.bytes, c.reply);
    const std::string logged = logOnce([](const std::string& text) { return !text.empty(); });
    ASSERT_LT(log().size(), 512u) << log().substr(0, 512);
    EXPECT_EQ(logged, testing_support::logged(c.logLine));
}

const std::string capitals(4000, 'A');
const std::string controls(4000, '\x01');

INSTANTIATE_TEST_SUITE_P(
    RefusalLog, JunkLineTest,
    ::testing::Values(
        JunkCase{"Capitals", "REGISTER " + capitals + "\n",
                 "ERROR " + invalidSubdomain("\"" + capitals + "\"", std::string(63, 'a')) + "\n",
                 "Registration refused: " +
                     invalidSubdomain("\"" + std::string(64, 'A') + "\"... (4000 bytes)", std::string(63, 'a'))},
        // Each byte is four in the log's escaped form: 16,000 before the cut.
        JunkCase{"Controls", "REGISTER " + controls + "\n",
                 "ERROR " + invalidSubdomain("\"" + repeated("\\x01", 4000) + "\"") + "\n",
                 "Registration refused: " + invalidSubdomain("\"" + repeated("\\x01", 64) + "\"... (4000 bytes)")},
        JunkCase{"TwelveKiB", "REGISTER " + std::string(12 * 1024, 'A') + "\n", "",
                 "Closed a connection on the control port: its first line is longer than 4096 bytes"}),
    CaseName{});

// ---------------------------------------------------------------------------
// Many refusals from one address: the first is logged, the rest summed up.

const std::string badName = "REGISTER Bad_Name\n";
const std::string badNameRefusal = "Registration refused: " + invalidSubdomain("\"Bad_Name\"", "bad-name");
const std::regex summary("<time> (\\d+) more registrations? refused from 127\\.0\\.0\\.1 in the last 2s\n");

// The stranger's refusals the log accounts for: each logged line, and the
// count each summary names.
struct Accounted {
    std::size_t logged = 0;
    std::size_t summed = 0;
    std::size_t summaries = 0;
};

Accounted accounted(const std::string& log)
{
    Accounted out;
    out.logged = occurrences(log, logged(badNameRefusal));
    for (auto it = std::sregex_iterator(log.begin(), log.end(), summary); it != std::sregex_iterator(); ++it) {
        out.summed += std::stoul((*it)[1]);
        ++out.summaries;
    }
    return out;
}

TEST_F(RefusalLogTest, FiftyRefusalsFromOneAddressLogOneLineAndASummary)
{
    // Another address first: its refusal is its own, and it has nothing
    // more to sum up.
    EXPECT_FALSE(send(visitor, "REGISTER Other\n").timedOut);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        const Drained ending = send(stranger, badName);
        ASSERT_FALSE(ending.timedOut) << i;
        ASSERT_EQ(ending.bytes, "ERROR " + invalidSubdomain("\"Bad_Name\"", "bad-name") + "\n") << i;
    }
    const auto took = std::chrono::steady_clock::now() - start;

    // Nothing more is sent: the summary comes at the interval's end all the
    // same.
    const std::string text = logOnce([](const std::string& text) {
        const Accounted seen = accounted(text);
        return seen.logged + seen.summed >= 50;
    }, patience + summaryInterval);
    const Accounted seen = accounted(text);
    EXPECT_EQ(seen.logged + seen.summed, 50u) << text;
    // A new interval starts only after one has ended: on any machine that
    // sends the 50 within one interval, one line and one summary.
    EXPECT_GE(seen.logged, 1u);
    EXPECT_LE(seen.logged, 1u + static_cast<std::size_t>(took / summaryInterval)) << text;
    EXPECT_LE(seen.summaries, seen.logged) << text;
    if (took < summaryInterval) {
        EXPECT_EQ(text, logged("Registration refused: " + invalidSubdomain("\"Other\"", "other")) +
                            logged(badNameRefusal) +
                            logged("49 more registrations refused from 127.0.0.1 in the last 2s"));
    }
    EXPECT_EQ(occurrences(text, " more registration"), seen.summaries) << text;

    // After the summary, the next refusal is the first of a new interval.
    EXPECT_FALSE(send(stranger, badName).timedOut);
    const std::string after = logOnce([&](const std::string& now) { return accounted(now).logged > seen.logged; });
    EXPECT_EQ(accounted(after).logged, seen.logged + 1) << after;
}

}  // namespace
