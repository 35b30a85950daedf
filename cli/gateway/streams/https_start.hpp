// Turning https on at start: the certificate's checks before any port is
// bound, then the https listeners, the reload on SIGHUP and the daily look
// at how soon the certificate in use ends. A gateway built
// where no OpenSSL was at hand (https_unavailable.cpp) says so when given a
// certificate.
#pragma once

#include <memory>

#include "gateway/gateway.hpp"
#include "gateway/streams/listener.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Nothing without -tls-cert. Files that do not serve end the process with
// status 1 and the reason; a certificate that ends soon is logged.
std::shared_ptr<TlsState> loadTlsOrExit(const Config& config);

// With gateway.tls set: listens on the https port (config.httpsPort becomes
// the bound one), logs where, and serves it. The listeners go into `https`,
// which must outlive the loop.
void startHttps(EventLoops& loops, Gateway& gateway, Listeners& https);

}  // namespace tunnel
