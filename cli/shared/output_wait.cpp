#include "shared/output_wait.hpp"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tunnel {

namespace {

// Where no call can wait (poll() and select() both refuse the
// descriptor), tries are paced: a few wake-ups a second, never a spin.
constexpr auto blindPause = std::chrono::milliseconds(20);

Room selectForRoom(int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE) return Room::unknowable;
    for (;;) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(fd, &writable);
        const int n = ::select(fd + 1, nullptr, &writable, nullptr, nullptr);
        if (n > 0) return Room::maybe;
        if (n < 0 && errno == EINTR) continue;
        return Room::unknowable;
    }
}

}  // namespace

Room waitForRoom(int fd, PollCall poll)
{
    for (;;) {
        pollfd ready{fd, POLLOUT, 0};
        const int n = poll(&ready, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && (ready.revents & POLLNVAL)) return selectForRoom(fd);
        // An error or a hang-up: the next write fails, and says so.
        if (n == 1 && (ready.revents & (POLLOUT | POLLERR | POLLHUP))) return Room::maybe;
        // A failed call, or an answer that says nothing about room.
        return selectForRoom(fd);
    }
}

void writeWhole(int fd, std::string_view text, PollCall poll)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitForRoom(fd, poll) == Room::unknowable) std::this_thread::sleep_for(blindPause);
        } else {
            return;
        }
    }
}

}  // namespace tunnel
