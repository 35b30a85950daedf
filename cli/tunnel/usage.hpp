// The client's options and the usage text shown without a port.
#pragma once

#include <string>
#include <vector>

#include "shared/options.hpp"

namespace tunnel {

std::vector<OptionDefinition> clientOptions();

// The usage block, one element per line (each line is one write).
std::vector<std::string> usageLines();

}  // namespace tunnel
