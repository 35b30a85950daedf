// Standard output, standard error and the diagnostic log. Every message is
// handed to the operating system whole, in one write, so messages from
// concurrent bridges never mix within a message. Where a stream can block
// (a terminal, a pipe), messages go through a bounded backlog written by a
// thread of its own, so output that nobody reads never holds up the relay.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "shared/asio_compat.hpp"
#include "shared/output_wait.hpp"

namespace tunnel {

// Once at start-up, before anything is printed: a closed output becomes a
// write failure, which is not reported, instead of the end of the process;
// streams that can block get their writers.
void setUpOutput();

// The pieces of one message, joined, so it can go out in one write.
std::string concat(std::initializer_list<std::string_view> pieces);

void printOut(std::string_view text);
void printErr(std::string_view text);

// How long a row waits for the terminal before its response goes on without
// it; from then on nothing waits until the terminal has caught up.
inline constexpr auto outputPatience = std::chrono::milliseconds(100);

// Rows wait at most this share of the time (one part in ten: one full wait
// a second), however often a reader that drains in bursts catches up.
inline constexpr int patienceShare = 10;

// For a message that belongs on the screen before the program goes on (a
// request row before its response): prints it, then, while standard output
// flows, waits until it is written, at most outputPatience and at most
// what the share above leaves.
Task<void> printOutInTurn(std::string text);

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string logPrefix(std::time_t when);

// The log line as written: prefix, message, and a line feed unless the
// message already ends with one.
std::string logText(std::time_t when, std::string_view message);

void logLine(std::string_view message);

// Blocks until every message printed so far has been written.
void flushOutput();

// The message is written, after the log's backlog, before the exit.
[[noreturn]] void fatalLog(std::string_view message);

// Ends the process once what was printed has been written.
[[noreturn]] void exitAfterOutput(int status);

}  // namespace tunnel
