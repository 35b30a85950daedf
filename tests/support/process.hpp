// Running the real executables as a user would, and small loopback
// helpers, for the integration tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;    // exit status, or -1 when killed by a signal
    bool timedOut = false;
};

// Runs `path` with `args` (argv[0] is `argv0`, or `path` when empty) and
// waits for it to exit, killing it after `limit`.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = std::chrono::seconds(20), const std::string& argv0 = "");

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

Process startProgram(const std::string& path, const std::vector<std::string>& args, const std::string& argv0 = "");

// Reads output until `needle` appears on standard output (or standard
// error with `fromErr`), the process exits, or `limit` passes.
bool waitForOutput(Process& p, const std::string& needle, std::chrono::milliseconds limit, bool fromErr = false);

// Waits for exit, collecting the remaining output; kills after `limit`.
void waitForExit(Process& p, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends SIGKILL (if still running) and reaps.
void stopProgram(Process& p);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// True when something accepts connections on 127.0.0.1:port.
bool isListening(int port);

// A listening socket on 127.0.0.1 (or ::1 with `v6`) with port 0 or `port`;
// returns the descriptor and sets `port`. -1 on failure.
int listenLoopback(int& port, bool v6 = false);

// Blocking helpers on descriptors.
void closeFd(int fd);
bool sendAll(int fd, const std::string& data);
std::string readLineFd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
std::string readAllFd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
int acceptWithin(int listenFd, std::chrono::milliseconds limit);
int connectLoopback(int port, bool v6 = false);

// A descriptor the test owns; closed when it goes out of scope.
struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int value) : fd(value) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        reset();
        fd = other.fd;
        other.fd = -1;
        return *this;
    }
    ~OwnedFd() { reset(); }
    void reset()
    {
        if (fd >= 0) closeFd(fd);
        fd = -1;
    }
};

// "YYYY/MM/DD HH:MM:SS " log prefixes replaced by "<time> ", so log lines
// can be compared byte for byte.
std::string maskLogTimes(const std::string& text);

}  // namespace testing_support
