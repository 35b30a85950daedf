/*
 * Starts executables with fork and execv, captures their output, and waits for a text, a count or
 * the exit. The Process from startProgram carries the state: pump moves bytes from its descriptors
 * into out and err and marks a closed one with -1, and reap records the exit status once. The
 * waits loop over these two until a deadline, so output is collected only while such a call runs.
 * A Process has no destructor that ends the program, so callers finish with waitForExit or
 * stopProgram. The remaining helpers pick values out of log text or read /proc.
 */
#include "support/process.hpp"

#include <dirent.h>

#include <thread>

#include <sys/resource.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>

#include "support/sockets.hpp"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is available from the pipes; false when both are closed.
bool pump(Process& p, int timeoutMs)
{
    pollfd fds[2];
    int n = 0;
    if (p.outFd >= 0) fds[n++] = {p.outFd, POLLIN, 0};
    if (p.errFd >= 0) fds[n++] = {p.errFd, POLLIN, 0};
    if (n == 0) return false;
    // A timeout or an interrupted poll counts as "still open", so the caller loops and checks its
    // own deadline.
    if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        // A pipe whose writer is gone can report POLLHUP without POLLIN. It must still be read,
        // because the read of 0 bytes is what closes it below.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        bool isOut = fds[i].fd == p.outFd;
        if (got > 0) {
            (isOut ? p.out : p.err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (isOut ? p.outFd : p.errFd) = -1;
        }
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t found = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
    return found;
}

void reap(Process& p, bool block)
{
    // Once reaped, the pid may belong to another process, so it is not waited for again.
    if (p.exited || p.pid < 0) return;
    int status = 0;
    pid_t r = ::waitpid(p.pid, &status, block ? 0 : WNOHANG);
    if (r == p.pid) {
        p.exited = true;
        p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

}  // namespace

Process startProgram(const std::string& path, const std::vector<std::string>& args, const std::string& argv0,
                     unsigned long openFilesSoftLimit, OutputKind output, unsigned long openFilesHardLimit)
{
    int outPipe[2], errPipe[2];
    // Either way index 0 is the test's end and index 1 the program's, so the code below need not
    // tell them apart.
    const bool made = output == OutputKind::socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, outPipe) == 0
                                                   : ::pipe(outPipe) == 0;
    if (!made || ::pipe(errPipe) != 0) return {};
    Process p;
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Nothing else of the test goes with the program: an inherited
        // listener would still take connections after the test closed it,
        // and an inherited pipe end would hide another program's exit.
        const long openMax = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (openMax > 0 ? openMax : 1024); ++fd) ::close(fd);
        // Comes after the closing loop: sysconf reports the soft limit, and lowering it first
        // would leave higher descriptors open.
        if (openFilesSoftLimit > 0 || openFilesHardLimit > 0) {
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            if (openFilesHardLimit > 0) files.rlim_max = openFilesHardLimit;
            if (openFilesSoftLimit > 0) files.rlim_cur = openFilesSoftLimit;
            // Exit status 126 means the limits were refused, for instance a soft limit above the
            // hard one; 127 below means execv failed. _exit keeps the child from running the test
            // program's exit handlers.
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
        }
        std::vector<char*> argv;
        std::string first = argv0.empty() ? path : argv0;
        argv.push_back(first.data());
        // execv takes pointers to writable strings, so the arguments are copied, and the copies
        // live until the call.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The test's copies of the write ends are closed by now; if they stayed open, reading would
    // never reach the end of the output.
    p.outFd = outPipe[0];
    p.errFd = errPipe[0];
    return p;
}

bool waitForOutput(Process& p, const std::string& needle, std::chrono::milliseconds limit, bool fromErr)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const std::string& text = fromErr ? p.err : p.out;
        // Searches everything captured so far, so a needle printed before this call is found at
        // once.
        if (text.find(needle) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        // With both streams closed pump returns immediately, and the sleep below keeps the loop
        // from spinning until the process can be reaped.
        if (!pump(p, std::min(millisecondsLeft(deadline), 50))) {
            reap(p, false);
            if (p.exited) return (fromErr ? p.err : p.out).find(needle) != std::string::npos;
            ::usleep(10000);
        }
    }
}

bool waitForCount(Process& p, const std::string& needle, std::size_t count, std::chrono::milliseconds limit,
                  bool fromErr)
{
    const auto deadline = Clock::now() + limit;
    auto seen = [&] { return occurrences(fromErr ? p.err : p.out, needle); };
    while (seen() < count && Clock::now() < deadline) {
        if (!pump(p, std::min(millisecondsLeft(deadline), 50))) {
            reap(p, false);
            if (p.exited) break;
            ::usleep(10000);
        }
    }
    // Too many is a failure as well: with `count` 2, a read that brings a third match gives false.
    return seen() == count;
}

void waitForExit(Process& p, std::chrono::milliseconds limit)
{
    // Output is drained before the exit is awaited, since a program blocked on a full pipe would
    // never get to exit.
    const auto deadline = Clock::now() + limit;
    while ((p.outFd >= 0 || p.errFd >= 0) && Clock::now() < deadline) pump(p, std::min(millisecondsLeft(deadline), 50));
    while (!p.exited && Clock::now() < deadline) {
        reap(p, false);
        if (!p.exited) ::usleep(5000);
    }
    if (!p.exited) stopProgram(p);
}

void stopProgram(Process& p)
{
    if (p.pid > 0 && !p.exited) {
        ::kill(p.pid, SIGKILL);
        reap(p, true);
        // A program that had to be stopped reports -1, whatever reap has just recorded.
        p.status = -1;
    }
    while (p.outFd >= 0 || p.errFd >= 0) pump(p, 100);
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                     const std::string& argv0)
{
    Process p = startProgram(path, args, argv0);
    // Taken before waitForExit sets its deadline, so a run killed at the limit has lasted at least
    // `limit` by this clock.
    const auto started = Clock::now();
    waitForExit(p, limit);
    RunResult r{p.out, p.err, p.status, Clock::now() - started >= limit};
    return r;
}

std::string maskLogTimes(const std::string& text)
{
    static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_replace(text, stamp, "<time> ");
}

int loggedPort(const std::string& log, const std::string& pattern)
{
    std::smatch match;
    // `pattern` must not contain a capture group, because match[1] has to be the digits that
    // follow it.
    if (!std::regex_search(log, match, std::regex(pattern + "(\\d+)"))) return -1;
    return std::stoi(match[1]);
}

long cpuTicks(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself contain spaces or ")", so parsing starts after
    // the last ")". Skipping two characters leads to field 3, where the loop's numbering begins;
    // fields 14 and 15 are the user and system time.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

int descriptorCount(int pid)
{
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

int awaitDescriptors(int pid, int count, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Counted once before the deadline is looked at, so even a limit of zero gives a real count.
    int seen = descriptorCount(pid);
    while (seen != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = descriptorCount(pid);
    }
    return seen;
}

}  // namespace testing_support
