// What the client prints, byte for byte, built the way a reader of the
// terminal would describe it, for comparing with the real output.
#pragma once

#include <string>

namespace testing_support {

inline const std::string green = "\033[32m";
inline const std::string yellow = "\033[33m";
inline const std::string red = "\033[31m";
inline const std::string white = "\033[37m";
inline const std::string resetColor = "\033[0m";

// `text` filled with spaces to `width` columns; never cut. Values here are
// ASCII, so bytes and columns agree.
std::string padded(std::string text, std::size_t width);

// One request row: method, path, the status in its colour.
std::string row(const std::string& method, const std::string& path, const std::string& statusColor,
                const std::string& status);

// The header of the request table, the dashboard's last write. (Constants
// are inline, so test tables built before main can use them.)
inline const std::string tableHeader = "\033[90mMethod  Path" + std::string(36, ' ') + " Status" + resetColor + "\n";

// The line before the client dials the gateway at `address`.
std::string connecting(const std::string& address);

// The lines that send the developer to the authorization page.
std::string authorization(const std::string& host, const std::string& session);

// The whole dashboard, from clearing the screen to the table header.
std::string dashboard(const std::string& subdomain, const std::string& baseDomain, const std::string& localAddress);

// The tail of the dashboard; once it is out, the client is online.
inline const std::string online = "Status\033[0m\n";

// A log line as maskLogTimes leaves it.
std::string logged(const std::string& message);

// The fatal line of a refused registration.
std::string refused(const std::string& reason);

// The last log line when the gateway ends the control connection.
inline const std::string disconnectedEof = "<time> " + red + "Disconnected from gateway: EOF" + resetColor + "\n";

}  // namespace testing_support
