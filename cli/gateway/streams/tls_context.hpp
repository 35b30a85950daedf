// The https side's certificate: the operator's PEM files loaded into a TLS
// context, after the checks that would otherwise surface only as failed
// handshakes in visitors' browsers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/ssl/context.hpp>

#include "gateway/streams/tls_dates.hpp"

namespace tunnel {

using TlsContext = asio::ssl::context;

struct TlsFiles {
    std::string certificate;  // the certificate first, then its chain
    std::string key;
};

struct TlsLoad {
    std::shared_ptr<TlsContext> context;  // empty when the files do not serve
    std::string problem;                  // why, for the log; empty on success
    UtcSeconds notAfter{};                // the certificate's end, with a context
};

// TLS 1.2 and 1.3 only; ALPN picks http/1.1, the one protocol served. The
// certificate must cover both `domain` and *.`domain` (every tunnel's name)
// and match the key, and serve at `now`. Reads files: call it off the event
// loop once it runs.
TlsLoad loadTlsContext(const TlsFiles& files, std::string_view domain, UtcSeconds now);

}  // namespace tunnel
