// The REGISTER line the client sends for each way of giving the subdomain
// and the token: one table for the line builder and for the real client.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct RegisterCase {
    const char* name;
    std::vector<std::string> options;    // before the port
    std::vector<std::string> afterPort;  // never parsed
    std::string subdomain;               // what the options leave
    std::string token;
    std::string line;                    // the bytes the gateway receives
};

const std::vector<RegisterCase>& registerCases();

}  // namespace testing_support
