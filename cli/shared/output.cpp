#include "shared/output.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace tunnel {

void writeWhole(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::string concat(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto piece : pieces) out += piece;
    return out;
}

void printOut(std::string_view text) { writeWhole(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeWhole(STDERR_FILENO, text); }

std::string logPrefix(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, n);
}

std::string logText(std::time_t when, std::string_view message)
{
    std::string line = logPrefix(when);
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    return line;
}

void logLine(std::string_view message) { printErr(logText(std::time(nullptr), message)); }

void fatalLog(std::string_view message)
{
    logLine(message);
    std::_Exit(1);
}

}  // namespace tunnel
