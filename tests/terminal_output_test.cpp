// The client on a terminal of the test's own, with standard output and
// standard error both on it, as in every shell: paused with Ctrl-S while
// rows and log lines are printed, resumed with Ctrl-Q. Every line must come
// whole and in the order it was printed, and a paused terminal must cost
// nothing while the client waits for it, also where poll() cannot wait for
// a terminal (as on macOS).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/output.hpp"
#include "support/client_output.hpp"
#include "support/local_gateway.hpp"
#include "support/local_site.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/time_scale.hpp"

extern char** environ;

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const auto patience = scaled(10s);
constexpr char ctrlS = '\x13';
constexpr char ctrlQ = '\x11';

// The client started with its standard output and standard error on the
// given descriptors and `extraEnv` added to the environment.
int spawnClient(const std::vector<std::string>& args, int outFd, int errFd, const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> argvText{TUNNEL_BINARY};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText(extraEnv);
    for (char** entry = environ; *entry; ++entry) envText.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int pid = ::fork();
    if (pid != 0) return pid;
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    for (int fd = 3; fd < 256; ++fd) ::close(fd);  // the test's own pipes and sockets stay its own
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// A terminal that passes bytes unchanged (no CR added before LF, no echo)
// but stops and starts output on Ctrl-S and Ctrl-Q, as terminals do.
struct Terminal {
    OwnedFd controller;
    OwnedFd device;
};

Terminal openTerminal()
{
    int controller = -1, device = -1;
    if (::openpty(&controller, &device, nullptr, nullptr, nullptr) != 0) return {};
    termios mode{};
    ::tcgetattr(device, &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    mode.c_iflag |= IXON;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXANY);
    ::tcsetattr(device, TCSANOW, &mode);
    return {OwnedFd(controller), OwnedFd(device)};
}

// Takes in what the terminal shows until `done(text)`, or `limit` passes.
template <typename Done>
bool readUntilDone(int fd, std::string& text, Done done, std::chrono::milliseconds limit = patience)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(text)) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, millisecondsLeft(deadline)) != 1) return false;
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool readUntil(int fd, std::string& text, const std::string& needle, std::chrono::milliseconds limit = patience)
{
    return readUntilDone(
        fd, text, [&](const std::string& read) { return read.find(needle) != std::string::npos; }, limit);
}

// True when the terminal shows nothing within `limit`.
bool showsNothing(int fd, std::chrono::milliseconds limit)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 0;
}

// The user presses `key` on the terminal.
bool press(int controller, char key) { return ::write(controller, &key, 1) == 1; }

bool mapsLibrary(int pid, const std::string& path)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
    std::string maps((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return maps.find(path) != std::string::npos;
}

std::string requestRow(const std::string& path) { return row("GET", path, green, "200 OK"); }

class TerminalOutputTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only); }

    void TearDown() override
    {
        if (clientPid > 0) {
            ::kill(clientPid, SIGKILL);
            ::waitpid(clientPid, nullptr, 0);
        }
        stopProgram(gateway);
    }

    // The gateway answers 502 soon when the client makes no data
    // connection, so a request whose local server is gone ends quickly.
    void startGateway()
    {
        LocalGateway started = startLocalGateway({"-wait", "300ms"});
        gateway = std::move(started.process);
        publicPort = started.publicPort;
        ASSERT_GT(started.controlPort, 0) << gateway.err;
        ASSERT_GT(publicPort, 0) << gateway.err;
        controlPort = started.controlPort;
    }

    void startClient(int outFd, int errFd, const std::vector<std::string>& extraEnv = {})
    {
        site.fd = listenLoopback(sitePort);
        ASSERT_GE(site.fd, 0);
        clientPid = spawnClient({"-gateway", "127.0.0.1:" + std::to_string(controlPort), "-subdomain", "pty",
                                 std::to_string(sitePort)},
                                outFd, errFd, extraEnv);
        ASSERT_GT(clientPid, 0);
        OwnedFd probe(acceptWithin(site.fd, patience));  // the start-up probe, which sends nothing
        ASSERT_GE(probe.fd, 0);
    }

    // Standard output a socket that holds about `sendBuffer` bytes (and
    // that the client cannot open anew), non-blocking as a parent may leave
    // it; standard error elsewhere. `reader` gets the other end, past the
    // dashboard.
    void startClientOnSocket(OwnedFd& reader, int sendBuffer, bool nonBlocking)
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        reader = OwnedFd(pair[0]);
        OwnedFd writerEnd(pair[1]);
        ::setsockopt(writerEnd.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        if (nonBlocking) ::fcntl(writerEnd.fd, F_SETFL, ::fcntl(writerEnd.fd, F_GETFL) | O_NONBLOCK);
        logTerminal = openTerminal();
        ASSERT_GE(logTerminal.device.fd, 0);
        startClient(writerEnd.fd, logTerminal.device.fd);
        std::string dashboard;
        ASSERT_TRUE(readUntil(reader.fd, dashboard, tableHeader)) << dashboard;
    }

    std::string requestFor(const std::string& path) const
    {
        return "GET " + path + " HTTP/1.1\r\nHost: pty.localhost:" + std::to_string(publicPort) +
               "\r\nConnection: close\r\n\r\n";
    }

    // One request through the tunnel, served here: true when the whole
    // answer came back. Its row has been printed by then.
    bool exchange(const std::string& path)
    {
        OwnedFd conn(connectLoopback(publicPort));
        if (conn.fd < 0 || !sendAll(conn.fd, requestFor(path))) return false;
        OwnedFd local(acceptWithin(site.fd, patience));
        if (local.fd < 0) return false;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::string line = readLineFd(local.fd, patience);
            if (line.empty()) return false;
            head += line;
        }
        if (!sendAll(local.fd, LocalSite::answer)) return false;
        local.reset();  // the end of the answer
        return readAllFd(conn.fd, patience) == LocalSite::answer;
    }

    // One request while the local server is gone: the client logs that it
    // could not connect and the gateway answers 502 after its wait.
    bool failedExchange()
    {
        site.reset();
        OwnedFd conn(connectLoopback(publicPort));
        const bool answered = conn.fd >= 0 && sendAll(conn.fd, requestFor("/gone")) &&
                              readAllFd(conn.fd, patience).rfind("HTTP/1.1 502 ", 0) == 0;
        site.fd = listenLoopback(sitePort);
        return answered && site.fd >= 0;
    }

    std::string failedLine() const
    {
        const std::string local = "localhost:" + std::to_string(sitePort);
        return logged("Failed to connect to local server " + local + ": dial tcp 127.0.0.1:" +
                      std::to_string(sitePort) + ": connect: connection refused");
    }

    Process gateway;
    int controlPort = -1, publicPort = -1;
    OwnedFd site;
    int sitePort = 0;
    int clientPid = -1;
    Terminal logTerminal;
};

// Rows and log lines printed while the terminal is paused come, once it is
// resumed, each whole and in the order they were printed, cycle after
// cycle.
TEST_F(TerminalOutputTest, PausedTerminalKeepsEveryLineWholeAndInOrder)
{
    startGateway();
    Terminal terminal = openTerminal();
    ASSERT_GE(terminal.device.fd, 0);
    startClient(terminal.device.fd, terminal.device.fd);
    terminal.device.reset();
    std::string shown;
    ASSERT_TRUE(readUntil(terminal.controller.fd, shown, tableHeader)) << shown;
    shown.clear();

    std::string expected;
    for (int cycle = 0; cycle < 8; ++cycle) {
        ASSERT_TRUE(press(terminal.controller.fd, ctrlS));
        std::this_thread::sleep_for(scaled(50ms));  // the terminal takes in input on a thread of its own
        for (int i = 0; i < 3; ++i) {
            const std::string path = "/" + std::to_string(cycle) + "/" + std::to_string(i) + std::string(60, 'p');
            ASSERT_TRUE(exchange(path)) << "cycle " << cycle << " row " << i;
            expected += requestRow(path);
            ASSERT_TRUE(failedExchange()) << "cycle " << cycle << " log line " << i;
            expected += failedLine();
        }
        EXPECT_TRUE(showsNothing(terminal.controller.fd, 100ms)) << "cycle " << cycle << ": the pause did not hold";
        ASSERT_TRUE(press(terminal.controller.fd, ctrlQ));
        readUntilDone(terminal.controller.fd, shown,
                      [&](const std::string& read) { return maskLogTimes(read).size() >= expected.size(); });
        ASSERT_EQ(maskLogTimes(shown), expected) << "cycle " << cycle;
    }
}

// With a poll() that answers POLLNVAL for terminals, as macOS's does, the
// client waits for a paused terminal without spinning, and the row it
// holds appears once the terminal is resumed.
TEST_F(TerminalOutputTest, PausedTerminalCostsNothingWherePollCannotWaitForIt)
{
    startGateway();
    Terminal terminal = openTerminal();
    ASSERT_GE(terminal.device.fd, 0);
    std::string preload = "LD_PRELOAD=" POLL_NVAL_LIBRARY;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Sanitizer builds want their runtime first among the libraries.
    const std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
    startClient(terminal.device.fd, terminal.device.fd, {preload, asanOptions});
    terminal.device.reset();
    std::string shown;
    ASSERT_TRUE(readUntil(terminal.controller.fd, shown, tableHeader)) << shown;
    ASSERT_TRUE(mapsLibrary(clientPid, POLL_NVAL_LIBRARY));
    shown.clear();

    ASSERT_TRUE(press(terminal.controller.fd, ctrlS));
    std::this_thread::sleep_for(scaled(50ms));
    const std::string path = "/held";
    ASSERT_TRUE(exchange(path));
    std::this_thread::sleep_for(scaled(100ms));  // the writer thread is waiting now
    const long before = cpuTicks(clientPid);
    std::this_thread::sleep_for(1s);
    const long spent = cpuTicks(clientPid) - before;
    // A spinning thread spends every tick of the second (100 on Linux).
    EXPECT_LE(spent, sysconf(_SC_CLK_TCK) / 20) << "CPU ticks in one second while paused and idle";
    EXPECT_TRUE(showsNothing(terminal.controller.fd, 0ms));

    ASSERT_TRUE(press(terminal.controller.fd, ctrlQ));
    readUntil(terminal.controller.fd, shown, requestRow(path));
    EXPECT_EQ(shown, requestRow(path));
}

// A parent that left standard output non-blocking (a socket here, which
// the client cannot open anew): every row still arrives, whole, once it is
// read, where the system answered "try again" meanwhile.
TEST_F(TerminalOutputTest, NonBlockingOutputLeftByTheParentLosesNothing)
{
    startGateway();
    OwnedFd reader;
    ASSERT_NO_FATAL_FAILURE(startClientOnSocket(reader, 16 * 1024, true));
    std::string shown;

    // About 100 KiB of rows: more than the socket holds, less than the
    // client's backlog, so nothing may be dropped.
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string path = "/" + std::to_string(1000 + i) + "/" + std::string(1000, 'p');
        ASSERT_TRUE(exchange(path)) << "exchange " << i;
        expected += requestRow(path);
    }
    readUntil(reader.fd, shown, requestRow("/1099/" + std::string(1000, 'p')));
    EXPECT_EQ(shown, expected);
}

// A reader that drains in bursts (`| tee` to a slow disk, a log
// collector), on a socket, which the client cannot tell at once is full:
// the client catches up after every burst, yet a row waits out its whole
// patience about once a second, not once a burst; and every row arrives in
// order. The test
// is the reader: each burst takes in all that was printed, then the rows
// of a few requests fill the socket again. A request that took the whole
// patience or longer counts as a row that waited it out; a busy machine
// makes some requests that slow on its own, and as many are counted, in
// the same run, among requests whose row cannot wait (each made with the
// socket drained).
TEST_F(TerminalOutputTest, BurstyReaderCostsABoundedShareOfTheTime)
{
    startGateway();
    OwnedFd reader;
    ASSERT_NO_FATAL_FAILURE(startClientOnSocket(reader, 4096, false));
    std::string shown, expected;
    auto catchUp = [&] {
        return readUntilDone(reader.fd, shown, [&](const std::string& read) { return read.size() >= expected.size(); });
    };
    int next = 1000;
    // One request; `slow` counts it when it took the whole patience.
    auto exchangeCounted = [&](int& slow) {
        const std::string path = "/" + std::to_string(next++) + "/" + std::string(2000, 'p');
        const auto before = std::chrono::steady_clock::now();
        if (!exchange(path)) return false;
        if (std::chrono::steady_clock::now() - before >= tunnel::outputPatience) ++slow;
        expected += requestRow(path);
        return true;
    };

    // Five rows of 2 KiB are more than the socket holds.
    constexpr int bursts = 30, rowsPerBurst = 5;
    int waitedOut = 0, slowAnyway = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int burst = 0; burst < bursts; ++burst) {
        for (int i = 0; i < rowsPerBurst; ++i) {
            ASSERT_TRUE(catchUp()) << "burst " << burst;
            ASSERT_TRUE(exchangeCounted(slowAnyway)) << "burst " << burst << " drained row " << i;
        }
        ASSERT_TRUE(catchUp()) << "burst " << burst;
        for (int i = 0; i < rowsPerBurst; ++i)
            ASSERT_TRUE(exchangeCounted(waitedOut)) << "burst " << burst << " row " << i;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // One a burst would be 30; one a second, and the machine's own slowness
    // (twice what the rows that could not wait show), stay well below.
    EXPECT_LE(waitedOut, 2 + seconds + 2 * slowAnyway)
        << "rows that waited out their patience in " << seconds << " s; " << slowAnyway
        << " requests as slow with the socket drained";

    catchUp();
    EXPECT_EQ(shown, expected);
}

}  // namespace
