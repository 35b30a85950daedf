// A visitor of the gateway's public ports that speaks plain HTTP or TLS
// itself, so a test decides when it writes, reads, stops reading, closes
// or resets, and from which address of 127/8 it comes. The TLS visitor
// trusts one CA alone (a test CA's certificate file).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include <vector>

#include "support/local_gateway.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace testing_support {

struct TlsVisit {
    std::string received;
    bool closeNotify = false;  // the gateway ended with close_notify, not a bare close
    std::string problem;
};

struct TlsVisitor {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    OwnedFd conn;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    bool connected = false;
};

// A handshake with 127.0.0.1:`port` (from `source` when given) for `host`,
// trusting the certificates in `caFile` alone.
void connectTls(TlsVisitor& visitor, int port, const std::string& host, const std::string& caFile,
                const std::string& source = "");

// Reads the answer until the gateway ends the connection (blocking reads,
// 20 s each at most).
TlsVisit readToEnd(TlsVisitor& visitor);

enum class Scheme { http, https };

// One visitor connection, plain or TLS alike for the test.
class Visitor {
public:
    // From `source` to 127.0.0.1:`port`; over https the handshake for
    // `host` is done before it returns. `caFile` is for https only.
    Visitor(Scheme scheme, int port, const std::string& source, const std::string& host = "",
            const std::string& caFile = "");

    // Connected (and over https, the handshake done).
    bool ready() const { return ready_; }
    int fd() const { return scheme_ == Scheme::https ? tls_.conn.fd : plain_.fd; }
    bool send(const std::string& data);
    // Until the gateway ends the connection or `limit` passes; `eof` for an
    // orderly end (over TLS, close_notify or a bare close alike), neither
    // it nor `timedOut` for a reset.
    Drained readUntilClose(std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));
    // Until `count` bytes have come, the end, or `limit`.
    std::string readExactly(std::size_t count, std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));
    // An orderly close without a word more (over TLS, no close_notify).
    void close();
    // A reset instead of an orderly close.
    void reset();
    // Over TLS, close_notify and then the close; over plain http, a close.
    void closeNotify();

private:
    enum class Step { data, wait, eof, failed };
    Step readSome(std::string& into);

    Scheme scheme_;
    OwnedFd plain_;
    TlsVisitor tls_;
    bool ready_ = false;
};

// One request on a fresh visitor connection and what came until the
// gateway closed it (or `limit` passed).
Drained visitOnce(Scheme scheme, int port, const std::string& source, const std::string& host,
                  const std::string& request, const std::string& caFile,
                  std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));

// The domain the https tests serve, with a certificate for it and its
// names from a CA made at test time (once per program).
inline const std::string exampleDomain = "example.test";
struct ExampleTls {
    TestCa ca;
    IssuedCertificate served;  // example.test and *.example.test
    std::string problem;       // empty when both were made
};
const ExampleTls& exampleTls();

struct TlsGateway {
    LocalGateway gateway;
    int httpsPort = -1;
};

// On ports of its own choosing, on 127.0.0.1, serving example.test with
// `certificate` (and `extra` options, and the open-files limits as
// startLocalGateway takes them).
TlsGateway startTlsGateway(const std::string& certificate, const std::string& key, std::vector<std::string> extra = {},
                           unsigned long openFilesSoftLimit = 0, unsigned long openFilesHardLimit = 0);

// A gateway for example.test on 127.0.0.1 whose public side is reached
// over `scheme`: with the example certificate for https, without one for
// http. With a tunnel's client and its local site where a test needs them.
class SchemeGateway {
public:
    ~SchemeGateway();
    // Empty when started, otherwise why not.
    std::string start(Scheme scheme, std::vector<std::string> options = {}, unsigned long openFilesSoftLimit = 0,
                      unsigned long openFilesHardLimit = 0);
    // Tunnel "site" online through the real client, bridged to `localPort`;
    // empty when online, otherwise why not.
    std::string startTunnel(int localPort);

    Scheme scheme() const { return scheme_; }
    int port() const { return port_; }  // the public port of the scheme
    // "NAME.example.test:PORT" (the domain itself for an empty name).
    std::string host(const std::string& name) const;
    // A fresh connection to the public port from `source`.
    Visitor visitor(const std::string& source, const std::string& name = "site") const;
    // One request from `source` on a fresh connection, what came until the close.
    Drained visit(const std::string& source, const std::string& request,
                  std::chrono::milliseconds limit = scaled(std::chrono::seconds(10))) const;

    LocalGateway running;
    Process client;

private:
    Scheme scheme_ = Scheme::http;
    int port_ = -1;
};

const char* schemeName(Scheme scheme);

}  // namespace testing_support
