// What the bench's load generators share: requests, connecting, sending
// and their one-line JSON reports.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "io.hpp"

namespace bench {

// A JSON object on one line.
struct JsonLine {
    std::string text = "{";
    JsonLine& raw(std::string_view key, std::string_view rendered);
    JsonLine& number(std::string_view key, double value);
    JsonLine& count(std::string_view key, long long value);
    JsonLine& string(std::string_view key, std::string_view value);
    void print() const;
};

std::string requestText(std::string_view method, std::string_view target, const std::string& host,
                        std::string_view extraHeaders = {});

// Connects and prepares the socket (see prepare).
Task<std::error_code> dial(const Endpoint& target, Socket& socket);

Task<std::error_code> send(Socket& socket, const std::string& text);

}  // namespace bench
