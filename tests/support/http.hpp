// HTTP as a browser or a public client speaks it to the gateway or
// through a tunnel: one request on a fresh connection, the answer read
// until the server closes.
#pragma once

#include <chrono>
#include <string>

#include "support/sockets.hpp"
#include "support/time_scale.hpp"

namespace testing_support {

struct Response {
    int status = 0;  // 0 when no status line came
    std::string head;  // up to and including the empty line
    std::string body;
    bool closed = false;  // the server ended the stream (EOF) within the limit
};

// The answer's parts; status 0 when `raw` holds no whole head.
Response parseResponse(const std::string& raw);
Response parseResponse(const Drained& drained);

// Sends `request` to the loopback `port` (::1 with `v6`) and reads the
// answer until the server closes or `limit` passes.
Response httpExchange(int port, const std::string& request,
                      std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)), bool v6 = false);

// The same over a connection the caller opened (to a name, say).
Response httpExchangeOn(int fd, const std::string& request,
                        std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));

// A GET with a Host header, as a browser asks for a page.
std::string get(const std::string& target, const std::string& host);

// A form POST; `extraHeaders` are whole header lines, each ending in "\r\n".
std::string post(const std::string& target, const std::string& form, const std::string& host,
                 const std::string& extraHeaders = "");

// The value of header `name` (any letter case) in `head`; empty when absent.
std::string headerValue(const std::string& head, const std::string& name);

}  // namespace testing_support
