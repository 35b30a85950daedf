// Reading a whole file the operator named (tokens, certificates), with the
// reason when it cannot be read. It blocks: call it before the loop runs,
// or on a helper thread.
#pragma once

#include <string>

namespace tunnel {

struct TextFile {
    std::string text;
    std::string problem;  // the system's reason; empty when the file was read
};

TextFile readTextFile(const std::string& path);

}  // namespace tunnel
