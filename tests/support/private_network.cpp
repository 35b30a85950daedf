/*
 * On Linux, moves the test process into network and mount namespaces of its own, then changes what
 * that private network looks like on request. enterPrivateNetwork has to run first: it leaves its
 * outcome in one shared string, and usePrivateNetwork and the setters refuse with that reason
 * until it is empty. Past that check they rewrite the hosts file, kernel settings under /proc/sys,
 * or the addresses and flags of lo. Results are text, with an empty string for success. On other
 * platforms a fixed reason is recorded, so the same check turns callers away.
 */
#include "support/private_network.hpp"

#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#if defined(__linux__)
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#endif

namespace testing_support {

namespace {

// Empty once inside; otherwise why the process is not.
std::string& unavailable()
{
    // Starts non-empty so that a program which never called enterPrivateNetwork is refused, rather
    // than writing to the machine's real /etc/hosts.
    static std::string why = "the test program did not enter its private network";
    return why;
}

const char* hostsText(Hosts hosts)
{
    return hosts == Hosts::ipv4Only ? "127.0.0.1 localhost\n" : "::1 localhost\n127.0.0.1 localhost\n";
}

// The resolver sorts by its address selection policy, whatever order the
// hosts file has; this is the standard policy (RFC 6724), under which ::1
// comes before 127.0.0.1, written out so the machine's own file does not
// decide.
const char* const addressPolicy =
    "precedence ::1/128 50\n"
    "precedence ::/0 40\n"
    "precedence ::ffff:0:0/96 35\n"
    "precedence 2002::/16 30\n"
    "precedence 2001::/32 5\n"
    "precedence fc00::/7 3\n"
    "precedence ::/96 1\n"
    "precedence fec0::/10 1\n"
    "precedence 3ffe::/16 1\n";

// No name server is reachable in the namespace: names come from the hosts
// file alone, and an unknown name is unknown at once.
const char* const nameServices =
    "passwd: files\ngroup: files\nshadow: files\nhosts: files\nnetworks: files\n"
    "protocols: files\nservices: files\n";

bool writeFile(const std::string& path, const std::string& text)
{
    // Truncating in place keeps the same inode, so a write to /etc/hosts lands in the file mounted
    // over it. Putting a new file there by rename would not work on a mount point.
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write the kernel turns down has already marked the stream
    // as failed when the next line tests it.
    out.close();
    return static_cast<bool>(out);
}

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

#if defined(__linux__)
// A new network namespace starts with lo down, and until it is up nothing can connect to
// 127.0.0.1.
std::string bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return systemError("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    // The flags are read first so that the write below adds IFF_UP and keeps the others.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        why = systemError("reading the flags of lo");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) why = systemError("bringing lo up");
    }
    ::close(fd);
    return why;
}

// Lays a file of our own over `target`, only in this mount namespace. The
// file itself is unlinked at once: the mount keeps it, and nothing is left
// behind when the process ends.
std::string overlay(const std::string& dir, const std::string& target, const std::string& text)
{
    if (::access(target.c_str(), F_OK) != 0 && target != "/etc/hosts") return {};  // the built-in default serves
    // For "/etc/hosts" the part from the last slash is "/hosts", so the source becomes dir +
    // "/hosts".
    const std::string source = dir + target.substr(target.rfind('/'));
    if (!writeFile(source, text)) return systemError("writing " + source);
    std::string why;
    // The reason is taken before the unlink, which could change errno. The unlink follows success
    // and failure alike, so that enter can remove the directory.
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        why = systemError("bind-mounting over " + target);
    ::unlink(source.c_str());
    return why;
}

std::string enter()
{
    if (::geteuid() != 0) return "a private network needs root (unshare -n -m); not running as root";
    // unshare moves the calling thread, and threads it starts later inherit the namespaces; one
    // already running would stay in the machine's network.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return systemError("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    // Mounts made here must not reach the rest of the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return systemError("making the mounts private");
    if (std::string why = bringLoopbackUp(); !why.empty()) return why;
    char dir[] = "/tmp/tunnel-test-net-XXXXXX";
    if (!::mkdtemp(dir)) return systemError("mkdtemp");
    std::string why = overlay(dir, "/etc/hosts", hostsText(Hosts::ipv4Only));
    // Each overlay runs only if the one before it succeeded, so the first reason survives, and the
    // directory is removed either way.
    if (why.empty()) why = overlay(dir, "/etc/nsswitch.conf", nameServices);
    if (why.empty()) why = overlay(dir, "/etc/gai.conf", addressPolicy);
    ::rmdir(dir);
    return why;
}
#endif

// The families the resolver gives for localhost, in its order.
std::vector<int> localhostFamilies()
{
    addrinfo hints{};
    // With one socket type the resolver gives one entry per address instead of one per type, which
    // would repeat the families.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<int> families;
    // A failed lookup gives an empty list, which equals neither list usePrivateNetwork expects.
    if (::getaddrinfo("localhost", "80", &hints, &found) != 0) return families;
    for (addrinfo* a = found; a; a = a->ai_next) families.push_back(a->ai_family);
    ::freeaddrinfo(found);
    return families;
}

// Binds ::1 with port 0, so the kernel picks a free port and a failure points at the address
// rather than at a port in use.
bool ipv6LoopbackWorks()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

void enterPrivateNetwork()
{
#if defined(__linux__)
    unavailable() = enter();
#else
    unavailable() = "private network namespaces are Linux-only";
#endif
}

std::string usePrivateNetwork(Hosts hosts)
{
    if (!unavailable().empty()) return "no private network: " + unavailable();
    if (!writeFile("/etc/hosts", hostsText(hosts))) return systemError("writing the private /etc/hosts");
    // Needed for both variants, even Hosts::ipv4Only, so a setIpv6Loopback(false) that was not
    // undone shows up here.
    if (!ipv6LoopbackWorks()) return "the private network has no IPv6 loopback (::1)";
    const std::vector<int> expected =
        hosts == Hosts::ipv4Only ? std::vector<int>{AF_INET} : std::vector<int>{AF_INET6, AF_INET};
    // The order counts too: ipv6First passes only with AF_INET6 followed by AF_INET.
    if (localhostFamilies() != expected)
        return "localhost does not resolve as the private hosts file says (the resolver reorders it)";
    return {};
}

std::string setIpv6Loopback(bool present)
{
    if (!unavailable().empty()) return "no private network: " + unavailable();
#if defined(__linux__)
    // The kernel file is a "disable" switch, so `present` true writes 0. The bind probe below then
    // checks the effect.
    if (!writeFile("/proc/sys/net/ipv6/conf/lo/disable_ipv6", present ? "0\n" : "1\n"))
        return systemError("switching IPv6 on lo");
    if (ipv6LoopbackWorks() != present) return present ? "::1 did not come back" : "::1 is still there";
    return {};
#else
    return "Linux-only";
#endif
}

std::string setOutsideAddress(bool present)
{
    if (!unavailable().empty()) return "no private network: " + unavailable();
#if defined(__linux__)
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return systemError("socket");
    // An alias of lo: an address of its own on the one interface there is.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo:outside", IFNAMSIZ - 1);
    std::string why;
    if (present) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, outsideAddress, &address.sin_addr);
        std::memcpy(&request.ifr_addr, &address, sizeof address);
        if (::ioctl(fd, SIOCSIFADDR, &request) != 0) why = systemError("adding the outside address");
    } else if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        // Clearing IFF_UP on the alias drops its address, while lo itself stays up.
        request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) why = systemError("removing the outside address");
    }
    ::close(fd);
    return why;
#else
    (void)present;
    return "Linux-only";
#endif
}

std::string setSmallSocketBuffers(bool small)
{
    if (!unavailable().empty()) return "no private network: " + unavailable();
#if defined(__linux__)
    static const char* const files[] = {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"};
    static std::string saved[2];
    for (int i = 0; i < 2; ++i) {
        // Only the first shrink reads the sizes. Reading them again on a second shrink in a row
        // would save 4096 4096 4096 as the values to go back to.
        if (small && saved[i].empty()) {
            std::ifstream in(files[i]);
            std::getline(in, saved[i]);
        }
        // The three numbers are minimum, default and maximum; with all of them equal, the kernel
        // cannot grow a buffer as traffic flows.
        if (!writeFile(files[i], small ? std::string("4096 4096 4096\n") : saved[i] + "\n"))
            return systemError(std::string("writing ") + files[i]);
    }
    return {};
#else
    return "Linux-only";
#endif
}

bool underCi()
{
    const char* ci = std::getenv("CI");
    const char* fullRun = std::getenv("TUNNEL_FULL_RUN");
    // The values must match exactly: CI=1 or TUNNEL_FULL_RUN=true does not count.
    return (ci && std::string(ci) == "true") || (fullRun && std::string(fullRun) == "1");
}

}  // namespace testing_support
