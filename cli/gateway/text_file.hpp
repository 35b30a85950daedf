// Reading a whole file the operator named (tokens, certificates, the
// fleet's secret), with the reason when it cannot be read. Only a regular
// file is read, and only up to a size: a name that points at a device, a
// FIFO or a huge file by mistake must neither hang the reader nor take the
// machine's memory. It blocks on a slow disk: call it before the loop
// runs, or on a helper thread.
#pragma once

#include <cstddef>
#include <string>

namespace tunnel {

// Larger than any certificate chain, key or secret a gateway is given.
inline constexpr std::size_t textFileLimit = 16 * 1024 * 1024;

struct TextFile {
    std::string text;
    std::string problem;  // the reason; empty when the file was read
};

TextFile readTextFile(const std::string& path, std::size_t limit = textFileLimit);

// "1 MiB", "16 MiB", or bytes below a MiB.
std::string sizeText(std::size_t bytes);

}  // namespace tunnel
