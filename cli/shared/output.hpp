// Standard output, standard error and the diagnostic log. Every message is
// handed to the operating system whole, in one write, so messages from
// concurrent bridges never mix within a message.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tunnel {

// Writes the whole text with one write call (repeated only if the system
// accepts part of it). Failures are not reported.
void writeWhole(int fd, std::string_view text);

// The pieces of one message, joined, so it can go out in one write.
std::string concat(std::initializer_list<std::string_view> pieces);

void printOut(std::string_view text);
void printErr(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string logPrefix(std::time_t when);

// The log line as written: prefix, message, and a line feed unless the
// message already ends with one.
std::string logText(std::time_t when, std::string_view message);

void logLine(std::string_view message);
[[noreturn]] void fatalLog(std::string_view message);

}  // namespace tunnel
