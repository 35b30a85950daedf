// Blocking loopback sockets for the tests: listeners, connections, and
// reads and writes with a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/time_scale.hpp"

namespace testing_support {

// What is left until `deadline`, never below zero, for poll().
int millisecondsLeft(std::chrono::steady_clock::time_point deadline);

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
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~OwnedFd() { reset(); }
    void reset();
    // Hands the descriptor over to another owner.
    int release()
    {
        const int out = fd;
        fd = -1;
        return out;
    }
    explicit operator bool() const { return fd >= 0; }
};

// Closes with a reset instead of an orderly end of stream.
void resetConnection(OwnedFd& conn);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// A listening socket on 127.0.0.1 (or ::1 with `v6`) with port 0 or `port`;
// returns the descriptor and sets `port`. -1 on failure.
int listenLoopback(int& port, bool v6 = false);

// A listener on the loopback whose accept queue is full: the system drops
// further connection requests, so a connect to `port` gets no answer at
// all. The queue's own connections are kept in `held`.
struct StalledListener {
    OwnedFd listener;
    OwnedFd held[4];
    int port = 0;
};
bool stallLoopback(StalledListener& stalled, bool v6 = false);

void closeFd(int fd);
bool sendAll(int fd, const std::string& data);
std::string readLineFd(int fd, std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));

// What a peer sent until it closed its side, and how the reading ended:
// a clean end of stream (`eof`), the time running out (`timedOut`), or
// neither (a reset or another failure). A test that means "the peer
// closed" asserts `eof`, with a `limit` tight for its case, because the
// bytes alone cannot tell a close from silence.
struct Drained {
    std::string bytes;
    bool eof = false;
    bool timedOut = false;
};
Drained readUntilClose(int fd, std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));

// The bytes alone, for a caller that checks nothing about the end.
std::string readAllFd(int fd, std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));
// Reads until `count` bytes have come, the peer closes or `limit` passes;
// it never asks for more, so bytes beyond them stay in the socket.
std::string readExactly(int fd, std::size_t count, std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));
int acceptWithin(int listenFd, std::chrono::milliseconds limit);
int connectLoopback(int port, bool v6 = false);

// A connection to 127.0.0.1:`port` from the address `source` (another
// address of 127/8, so a test can be several visitors at once); empty when
// it could not be made.
OwnedFd connectFrom(const std::string& source, int port);

// True while the peer has neither sent anything nor closed any of them
// (a glance of 100 ms, scaled: for connections expected to stay open).
bool stillOpen(const std::vector<OwnedFd>& connections);

// Two ends of one loopback TCP connection, both owned by the test.
struct SocketPair {
    OwnedFd near;  // the end that connected
    OwnedFd far;   // the end the listener accepted
};
SocketPair loopbackPair(bool v6 = false);

}  // namespace testing_support
