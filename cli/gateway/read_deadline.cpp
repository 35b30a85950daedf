/*
 * Starts a timer on construction that closes the socket on expiry, unless disarming came first.
 */
#include "gateway/read_deadline.hpp"

#include "shared/sockets.hpp"

namespace tunnel {

ReadDeadline::ReadDeadline(Socket& socket, std::chrono::steady_clock::duration time)
    : state(std::make_shared<State>()), timer(socket.get_executor(), time)
{
    timer.async_wait([state = state, &socket](std::error_code ec) {
        if (ec || !state->armed) return;
        state->armed = false;
        closeQuietly(socket);
    });
}

ReadDeadline::~ReadDeadline() { disarm(); }

void ReadDeadline::disarm()
{
    // Cancelling cannot recall a handler already queued as expired; the cleared flag keeps it from
    // touching a socket that may be gone.
    state->armed = false;
    timer.cancel();
}

}  // namespace tunnel
