#include "shared/open_files.hpp"

#include <sys/resource.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace tunnel {

void raiseOpenFilesLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
    // macOS reports an unlimited hard limit but refuses a soft limit above
    // kern.maxfilesperproc.
    int perProcess = 0;
    size_t size = sizeof perProcess;
    if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) == 0 && perProcess > 0 &&
        (wanted == RLIM_INFINITY || wanted > static_cast<rlim_t>(perProcess)))
        wanted = static_cast<rlim_t>(perProcess);
#endif
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tunnel
