// poll() as macOS answers it: a terminal is not a device it can wait for,
// so a terminal among the descriptors gets POLLNVAL at once. Preloaded
// into the client by terminal_output_test; other descriptors go to the
// system's poll().
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

extern "C" int poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    int terminals = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd >= 0 && ::isatty(fds[i].fd)) {
            fds[i].revents = POLLNVAL;
            ++terminals;
        }
    }
    if (terminals > 0) return terminals;
    using Poll = int (*)(pollfd*, nfds_t, int);
    static const auto systemPoll = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
    return systemPoll(fds, count, timeoutMs);
}
