// Host and Origin values as visitors send them: which hosts a port serves
// and which tunnel a host names. The input is a host (or origin), a NUL
// and a domain.
#include "fuzz_support.hpp"
#include "gateway/routing/names.hpp"
#include "gateway/routing/served_hosts.hpp"

using fuzzing::check;
using namespace tunnel;

namespace {

std::string upperCased(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto pieces = fuzzing::splitAtNul(fuzzing::asText(data, size));
    const std::string& host = pieces[0];
    const std::string domain = pieces.size() > 1 ? pieces[1] : "example.test";
    const ServedHosts mine = localHosts(domain, 8080);

    const bool served = servesHost(mine, host);
    check(served == servesHost(mine, upperCased(host)), "letter case does not matter");
    check(servesOrigin(mine, "http://" + host) == served, "an origin is its scheme and a served host");
    check(!servesOrigin(mine, host) || lowerCased(host.substr(0, 7)) == "http://", "an origin needs the scheme");

    auto name = subdomainFromHost(host, domain);
    if (name) {
        check(isDnsLabel(*name), "a tunnel name is one DNS label");
        check(subdomainFromHost(upperCased(host), domain) == name, "letter case does not matter");
        check(lowerCased(host).starts_with(*name + "."), "the name is the host's first label");
    }
    return 0;
}
