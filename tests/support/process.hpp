// Running the real executables as a user would, for the integration
// tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/time_scale.hpp"

namespace testing_support {

// The programs the tests run (TUNNEL_BINARY, GATEWAY_BINARY): the ones built
// beside the tests, unless TUNNEL_TEST_CLIENT and TUNNEL_TEST_GATEWAY name
// others, such as a cross-built pair behind an emulator. Chosen when the
// tests run, so one build of the tests serves every such pair.
const std::string& clientBinary();
const std::string& gatewayBinary();

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;    // exit status, or -1 when killed by a signal
    bool timedOut = false;
};

// Runs `path` with `args` (argv[0] is `argv0`, or `path` when empty) and
// waits for it to exit, killing it after `limit`.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = scaled(std::chrono::seconds(20)), const std::string& argv0 = "");

// What the program's standard output is: a pipe, or a socket (which, unlike
// a pipe or a terminal, no program can reopen on its own).
enum class OutputKind { pipe, socket };

// A program running in the background with its output captured.
struct Process {
    int pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;
    std::string err;
    int status = -1;
    bool exited = false;
};

// With `openFilesSoftLimit`, the program starts with that soft limit on
// open descriptors; its hard limit stays as it is unless
// `openFilesHardLimit` lowers it too.
Process startProgram(const std::string& path, const std::vector<std::string>& args, const std::string& argv0 = "",
                     unsigned long openFilesSoftLimit = 0,
                     OutputKind output = OutputKind::pipe, unsigned long openFilesHardLimit = 0);

// Reads output until `needle` appears on standard output (or standard
// error with `fromErr`), the process exits, or `limit` passes.
bool waitForOutput(Process& p, const std::string& needle, std::chrono::milliseconds limit, bool fromErr = false);

// Reads output until `needle` has appeared `count` times on standard
// output (or standard error with `fromErr`), the process exits, or `limit`
// passes; true when it has come that often, never more.
bool waitForCount(Process& p, const std::string& needle, std::size_t count, std::chrono::milliseconds limit,
                  bool fromErr = false);

// Waits for exit, collecting the remaining output; kills after `limit`.
void waitForExit(Process& p, std::chrono::milliseconds limit = scaled(std::chrono::seconds(20)));

// Sends SIGKILL (if still running) and reaps.
void stopProgram(Process& p);

// "YYYY/MM/DD HH:MM:SS " log prefixes replaced by "<time> ", so log lines
// can be compared byte for byte.
std::string maskLogTimes(const std::string& text);

// The port a program logged right after `pattern` (a regular expression);
// -1 when it has not.
int loggedPort(const std::string& log, const std::string& pattern);

// User and system CPU time of process `pid` so far, in clock ticks (Linux:
// from /proc).
long cpuTicks(int pid);

// How many descriptors process `pid` has open (Linux: from /proc); -1
// when that cannot be read.
int descriptorCount(int pid);

// Waits until process `pid` has `count` descriptors open or `limit`
// passes; the last count seen.
int awaitDescriptors(int pid, int count, std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));

}  // namespace testing_support
