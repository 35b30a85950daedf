// The https start of a gateway built without OpenSSL (see CMakeLists.txt).
#include "gateway/streams/https_start.hpp"

#include "shared/output.hpp"

namespace tunnel {

std::shared_ptr<TlsState> loadTlsOrExit(const Config& config)
{
    if (tlsEnabled(config))
        fatalLog("This gateway was built without OpenSSL 3, so it cannot serve https with -tls-cert; "
                 "build it where OpenSSL 3's headers are installed (Debian: libssl-dev, Homebrew: openssl@3)");
    return nullptr;
}

void startHttps(EventLoops&, Gateway&, Listeners&) {}

}  // namespace tunnel
