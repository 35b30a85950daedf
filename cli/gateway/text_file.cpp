#include "gateway/text_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tunnel {

TextFile readTextFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return {{}, std::strerror(errno)};
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return {{}, "cannot read it"};
    return {text.str(), {}};
}

}  // namespace tunnel
