// A time limit on a wait that a peer controls: when the time runs out the
// stream is closed, so whatever waits on it ends with an error instead of
// holding the connection forever.
#pragma once

#include <chrono>
#include <memory>

#include "shared/asio_compat.hpp"

namespace tunnel {

struct Stream;

struct Deadline {
    // Shared with the timer's handler, which may run after the deadline is
    // gone; it then touches nothing else.
    struct State {
        bool armed = true;
    };

    Deadline(Stream& stream, std::chrono::steady_clock::duration time);
    ~Deadline();  // disarms
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void disarm();

    std::shared_ptr<State> state;
    asio::steady_timer timer;
};

}  // namespace tunnel
