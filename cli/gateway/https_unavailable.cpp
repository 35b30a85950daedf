// The https start of a gateway built without OpenSSL (see CMakeLists.txt).
#include "gateway/https_start.hpp"

#include "shared/output.hpp"

namespace tunnel {

std::shared_ptr<TlsState> loadTlsOrExit(const Config& config)
{
    if (tlsEnabled(config))
        fatalLog("This gateway was built without TLS (no OpenSSL 3 for its platform), so it cannot serve "
                 "-tls-cert; a build with OpenSSL 3 can");
    return nullptr;
}

void startHttps(asio::io_context&, Gateway&, Listeners&) {}

}  // namespace tunnel
