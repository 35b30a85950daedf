/*
 * Ties a timer to a stream for the object's lifetime; the stream must outlive an armed Deadline,
 * because the timer's handler holds a plain reference to it.
 */
#include "shared/deadline.hpp"

#include "shared/stream.hpp"

namespace tunnel {

Deadline::Deadline(Stream& stream, std::chrono::steady_clock::duration time)
    : state(std::make_shared<State>()), timer(stream.socket.get_executor(), time)
{
    timer.async_wait([state = state, &stream](std::error_code ec) {
        if (ec || !state->armed) return;
        state->armed = false;
        closeStream(stream);
    });
}

Deadline::~Deadline() { disarm(); }

void Deadline::disarm()
{
    state->armed = false;
    timer.cancel();
}

}  // namespace tunnel
