// A time limit on reading from a connection that faces outside input: when
// the time runs out the connection is closed, so the read that waits on it
// ends with an error instead of holding the connection forever.
#pragma once

#include <chrono>
#include <memory>

#include "shared/asio_compat.hpp"

namespace tunnel {

struct ReadDeadline {
    // Shared with the timer's handler, which may run after the deadline is
    // gone; it then touches nothing else.
    struct State {
        bool armed = true;
    };

    ReadDeadline(Socket& socket, std::chrono::steady_clock::duration time);
    ~ReadDeadline();  // disarms
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

    void disarm();

    std::shared_ptr<State> state;
    asio::steady_timer timer;
};

}  // namespace tunnel
