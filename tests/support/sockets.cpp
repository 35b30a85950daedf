/*
 * Gives tests TCP sockets on the loopback address of either family: listeners, connections,
 * connected pairs and a listener whose queue is full, along with sends and reads on them.
 * listenLoopback reports the port the kernel chose, and loopbackPair and stallLoopback then
 * connect to it. Functions that return a plain int leave the closing to the caller, while the
 * others hand over an OwnedFd. The reading loops poll with what millisecondsLeft gives, so a limit
 * covers the whole call and not each read.
 */
#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/time_scale.hpp"

namespace testing_support {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait forever". Part of a millisecond is cut
// off, so 0.9 ms left gives 0.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void OwnedFd::reset()
{
    if (fd >= 0) ::close(fd);
    // Makes a second reset harmless; the old number may by then belong to another descriptor.
    fd = -1;
}

void resetConnection(OwnedFd& conn)
{
    // Lingering for zero seconds makes close send a reset instead of a normal end, so it has to be
    // set before the descriptor is closed.
    linger hardClose{1, 0};
    ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &hardClose, sizeof hardClose);
    conn.reset();
}

namespace {

// The loopback address of one family, with a port.
struct LoopbackAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

LoopbackAddress loopbackAddress(int port, bool v6)
{
    LoopbackAddress out;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(out.storage);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        out.size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(out.storage);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        out.size = sizeof a;
    }
    return out;
}

}  // namespace

int listenLoopback(int& port, bool v6)
{
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // SO_REUSEADDR lets a fixed port be bound again while old connections on it are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    const LoopbackAddress address = loopbackAddress(port, v6);
    if (::bind(fd, address.get(), address.size) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    // `port` goes in as the wish and comes out as the fact: 0 becomes the number the kernel
    // picked.
    port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

int freePort()
{
    // The kernel picks the port for a listener that is closed again here, so nothing reserves it
    // for the caller.
    int port = 0;
    int fd = listenLoopback(port);
    ::close(fd);
    return port;
}

int connectLoopback(int port, bool v6)
{
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const LoopbackAddress address = loopbackAddress(port, v6);
    // If socket failed, this is skipped and the negative descriptor is returned as it is.
    if (fd >= 0 && ::connect(fd, address.get(), address.size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

OwnedFd connectFrom(const std::string& source, int port)
{
    // Binding before connecting sets the address the listener sees as the peer; the source port is
    // left to the kernel.
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    const LoopbackAddress to = loopbackAddress(port, false);
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 || ::connect(fd.fd, to.get(), to.size) != 0)
        return OwnedFd();
    return fd;
}

void closeFd(int fd) { ::close(fd); }

bool sendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would end the test program.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string readLineFd(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::string line;
    char c;
    while (Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, millisecondsLeft(deadline)) <= 0) break;
        // Reads one byte at a time so that nothing after the newline is taken from the next
        // reader. A result without "\n" means the limit, a close or an error came first.
        if (::read(fd, &c, 1) != 1) break;
        line += c;
        if (c == '\n') break;
    }
    return line;
}

Drained readUntilClose(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    Drained drained;
    char buf[65536];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // Only a poll that ran out of time sets this. A read error such as a reset sets neither
        // timedOut nor eof.
        if (ready == 0) drained.timedOut = true;
        if (ready <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) drained.eof = true;
        if (n <= 0) break;
        drained.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return drained;
}

std::string readAllFd(int fd, std::chrono::milliseconds limit) { return readUntilClose(fd, limit).bytes; }

int acceptWithin(int listenFd, std::chrono::milliseconds limit)
{
    pollfd pfd{listenFd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept(listenFd, nullptr, nullptr);
}

SocketPair loopbackPair(bool v6)
{
    int port = 0;
    OwnedFd listener(listenLoopback(port, v6));
    SocketPair pair;
    if (!listener) return pair;
    pair.near = OwnedFd(connectLoopback(port, v6));
    // One thread can do both ends in turn, because the kernel completes the connection from the
    // listener's queue before accept is called.
    if (pair.near) pair.far = OwnedFd(acceptWithin(listener.fd, scaled(std::chrono::seconds(5))));
    // Callers get both ends or neither.
    if (!pair.far) pair.near.reset();
    return pair;
}

bool stallLoopback(StalledListener& stalled, bool v6)
{
    stalled.port = 0;
    stalled.listener = OwnedFd(listenLoopback(stalled.port, v6));
    // The second listen on the same socket cuts the backlog from 1024 to 0.
    if (!stalled.listener || ::listen(stalled.listener.fd, 0) != 0) return false;
    // A backlog of 0 still admits a connection or two; a few more than
    // that fill the queue for sure.
    const LoopbackAddress address = loopbackAddress(stalled.port, v6);
    // The sockets are non-blocking, so a connect that finds the queue full returns at once. They
    // stay in `stalled`, since closing them could free places.
    for (auto& held : stalled.held) {
        held = OwnedFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
        ::fcntl(held.fd, F_SETFL, O_NONBLOCK);
        ::connect(held.fd, address.get(), address.size);
    }
    ::usleep(100 * 1000);
    return true;
}

std::string readExactly(int fd, std::size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buf[65536];
    while (got.size() < count) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, millisecondsLeft(deadline)) <= 0) break;
        // Asks for no more than is missing, so bytes after `count` stay in the socket for the next
        // read.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool stillOpen(const std::vector<OwnedFd>& connections)
{
    std::vector<pollfd> fds;
    for (const auto& conn : connections) fds.push_back(pollfd{conn.fd, POLLIN, 0});
    // Only a quiet 100 ms (scaled) on every connection gives true: a close, a reset or unread data
    // on one of them wakes poll.
    return ::poll(fds.data(), fds.size(), static_cast<int>(scaled(std::chrono::milliseconds(100)).count())) == 0;
}

}  // namespace testing_support
