#include "gateway/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tunnel {

namespace {

struct OpenFile {
    int fd = -1;
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string sizeText(std::size_t bytes)
{
    constexpr std::size_t mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

TextFile readTextFile(const std::string& path, std::size_t limit)
{
    // Not blocking on the open: opening a FIFO for reading would wait for
    // a writer, forever.
    OpenFile file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return {{}, std::strerror(errno)};
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return {{}, std::strerror(errno)};
    if (!S_ISREG(info.st_mode)) return {{}, "not a regular file"};
    const std::string tooLarge = "larger than " + sizeText(limit);
    if (static_cast<unsigned long long>(info.st_size) > limit) return {{}, tooLarge};
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    for (;;) {
        // One byte more than the limit is asked for: a file that grew
        // since its size was read is caught too.
        if (got == text.size()) text.resize(std::min(limit + 1, got + 4096));
        const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, std::strerror(errno)};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > limit) return {{}, tooLarge};
    }
    text.resize(got);
    return {std::move(text), {}};
}

}  // namespace tunnel
