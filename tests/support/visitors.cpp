/*
 * Plays the visitor's side of a gateway connection over plain HTTP or TLS, and starts the gateways
 * such visitors connect to. Visitor hides the scheme: it holds either a plain socket or a
 * TlsVisitor, and its reads turn both kinds of result into the same few outcomes. Timed reads work
 * by giving the socket a short receive limit and checking a deadline between attempts, then
 * putting the longer limit back. SchemeGateway has to be started before it can open a tunnel or
 * hand out visitors, because both use the ports found at start.
 */
#include "support/visitors.hpp"

#include <cerrno>
#include <signal.h>

#include <algorithm>
#include <array>

#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>

#include "support/time_scale.hpp"

namespace testing_support {

namespace {

void setReadLimit(int fd, std::chrono::milliseconds limit)
{
    // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A
    // limit of 0 would mean waiting without end.
    const timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

}  // namespace

void connectTls(TlsVisitor& visitor, int port, const std::string& host, const std::string& caFile,
                const std::string& source)
{
    // OpenSSL writes with write(2): a gateway that closed early is a
    // failed check, not a test program killed by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_load_verify_locations(visitor.context.get(), caFile.c_str(), nullptr);
    SSL_CTX_set_verify(visitor.context.get(), SSL_VERIFY_PEER, nullptr);
    visitor.conn = source.empty() ? OwnedFd(connectLoopback(port)) : connectFrom(source, port);
    // Set before the handshake, so a gateway that accepts but never answers cannot block
    // SSL_connect's reads forever.
    setReadLimit(visitor.conn.fd, scaled(std::chrono::seconds(20)));
    visitor.ssl.reset(SSL_new(visitor.context.get()));
    // The SSL object only borrows the descriptor; `conn` still owns and closes it.
    SSL_set_fd(visitor.ssl.get(), visitor.conn.fd);
    SSL_set_tlsext_host_name(visitor.ssl.get(), host.c_str());
    // The line above sends the name so that the server can pick a certificate; this one makes
    // verification fail unless the certificate matches it.
    SSL_set1_host(visitor.ssl.get(), host.c_str());
    visitor.connected = visitor.conn.fd >= 0 && SSL_connect(visitor.ssl.get()) == 1;
}

TlsVisit readToEnd(TlsVisitor& visitor)
{
    TlsVisit visit;
    std::array<char, 16384> chunk;
    for (;;) {
        const int n = SSL_read(visitor.ssl.get(), chunk.data(), static_cast<int>(chunk.size()));
        if (n <= 0) {
            // True only for a received close_notify. A bare close, a reset or a read that ran out
            // of time all leave it false.
            visit.closeNotify = SSL_get_error(visitor.ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
            return visit;
        }
        visit.received.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

Visitor::Visitor(Scheme scheme, int port, const std::string& source, const std::string& host,
                 const std::string& caFile)
    : scheme_(scheme)
{
    if (scheme == Scheme::http) {
        plain_ = connectFrom(source, port);
        ready_ = static_cast<bool>(plain_);
        return;
    }
    // A bare close is an end like any other here; the TLS tests tell it from
    // close_notify themselves.
    SSL_CTX_set_options(tls_.context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The option above must be set before this call, because SSL_new copies the context's options
    // when it creates the connection.
    connectTls(tls_, port, host, caFile, source);
    ready_ = tls_.connected;
}

bool Visitor::send(const std::string& data)
{
    if (scheme_ == Scheme::http) return sendAll(plain_.fd, data);
    for (std::size_t at = 0; at < data.size();) {
        // Capping each write at 16384 bytes keeps the length within int for any size of `data`.
        // Empty data never reaches SSL_write and counts as sent.
        const int n = SSL_write(tls_.ssl.get(), data.data() + at, static_cast<int>(std::min<std::size_t>(data.size() - at, 16384)));
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Makes one read attempt, which blocks for at most the socket's receive limit. `wait` means
// nothing came in that time and the caller may try again; `eof` and `failed` are final.
Visitor::Step Visitor::readSome(std::string& into)
{
    std::array<char, 16384> chunk;
    if (scheme_ == Scheme::http) {
        const ssize_t n = ::recv(plain_.fd, chunk.data(), chunk.size(), 0);
        if (n > 0) {
            into.append(chunk.data(), static_cast<std::size_t>(n));
            return Step::data;
        }
        if (n == 0) return Step::eof;
        // A receive limit that runs out shows up as EAGAIN or EWOULDBLOCK, so it is not a failure
        // of the connection.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Step::wait : Step::failed;
    }
    // SSL_get_error also looks at the thread's error queue and the code below looks at errno, so
    // leftovers from an earlier call could pass for this read's result.
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(tls_.ssl.get(), chunk.data(), static_cast<int>(chunk.size()));
    if (n > 0) {
        into.append(chunk.data(), static_cast<std::size_t>(n));
        return Step::data;
    }
    switch (SSL_get_error(tls_.ssl.get(), n)) {
    case SSL_ERROR_ZERO_RETURN: return Step::eof;
    case SSL_ERROR_WANT_READ: return Step::wait;
    case SSL_ERROR_SYSCALL:
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Step::wait : Step::failed;
    default: return Step::failed;
    }
}

Drained Visitor::readUntilClose(std::chrono::milliseconds limit)
{
    Drained out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Short slices let the loop look at the deadline about every 50 ms while the peer is silent,
    // instead of sleeping through it in one long read.
    setReadLimit(fd(), std::chrono::milliseconds(50));
    for (;;) {
        const Step step = readSome(out.bytes);
        if (step == Step::eof) {
            out.eof = true;
            break;
        }
        if (step == Step::failed) break;
        // The clock matters only after an empty read, so bytes already waiting are still taken in
        // once the limit has passed.
        if (step == Step::wait && std::chrono::steady_clock::now() >= deadline) {
            out.timedOut = true;
            break;
        }
    }
    // Puts back the limit connectTls gave the socket, so a later read does not inherit the 50 ms
    // slice.
    setReadLimit(fd(), scaled(std::chrono::seconds(20)));
    return out;
}

std::string Visitor::readExactly(std::size_t count, std::chrono::milliseconds limit)
{
    // The qualified name reaches the free function; unqualified, it would find this member
    // instead.
    if (scheme_ == Scheme::http) return testing_support::readExactly(plain_.fd, count, limit);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    setReadLimit(fd(), std::chrono::milliseconds(50));
    while (out.size() < count) {
        std::array<char, 16384> chunk;
        errno = 0;
        // Asking for no more than is still missing leaves later bytes for the next read: with 10
        // of 16 in hand, it asks for 6.
        const int got = SSL_read(tls_.ssl.get(), chunk.data(), static_cast<int>(std::min(chunk.size(), count - out.size())));
        if (got > 0) {
            out.append(chunk.data(), static_cast<std::size_t>(got));
            continue;
        }
        const int error = SSL_get_error(tls_.ssl.get(), got);
        const bool wait = error == SSL_ERROR_WANT_READ ||
                          (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
        // An end, a failure or the deadline all stop here, and the caller sees them only as a
        // result shorter than `count`.
        if (!wait || std::chrono::steady_clock::now() >= deadline) break;
    }
    setReadLimit(fd(), scaled(std::chrono::seconds(20)));
    return out;
}

// Over TLS only the socket goes; the SSL object lives on until the visitor is destroyed, and
// freeing it sends nothing.
void Visitor::close()
{
    if (scheme_ == Scheme::http) plain_.reset();
    else tls_.conn.reset();
}

void Visitor::closeNotify()
{
    // A single call sends close_notify without waiting for the peer's own, and it must come before
    // the socket is closed.
    if (scheme_ == Scheme::https) SSL_shutdown(tls_.ssl.get());
    close();
}

void Visitor::reset()
{
    resetConnection(scheme_ == Scheme::http ? plain_ : tls_.conn);
}

Drained visitOnce(Scheme scheme, int port, const std::string& source, const std::string& host,
                  const std::string& request, const std::string& caFile, std::chrono::milliseconds limit)
{
    Visitor visitor(scheme, port, source, host, caFile);
    // A failed connection or send gives no bytes and neither `eof` nor `timedOut`, the same as a
    // reset before any answer.
    if (!visitor.ready() || !visitor.send(request)) return Drained{};
    return visitor.readUntilClose(limit);
}

const ExampleTls& exampleTls()
{
    // A static local runs the lambda once, on first use, so all later callers share one CA and one
    // certificate, or the same `problem`.
    static const ExampleTls made = [] {
        ExampleTls f{makeTestCa(), {}, {}};
        if (!f.ca.problem.empty()) return ExampleTls{f.ca, {}, f.ca.problem};
        // Both names are needed, since a wildcard covers one label below the domain but not the
        // domain itself.
        f.served = issueCertificate(f.ca, "served", {exampleDomain, "*." + exampleDomain}, "1001");
        f.problem = f.served.problem;
        return f;
    }();
    return made;
}

TlsGateway startTlsGateway(const std::string& certificate, const std::string& key, std::vector<std::string> extra,
                           unsigned long openFilesSoftLimit, unsigned long openFilesHardLimit)
{
    std::vector<std::string> options{"-listen", "127.0.0.1", "-domain", exampleDomain, "-https",  "0",
                                     "-tls-cert", certificate, "-tls-key", key};
    options.insert(options.end(), extra.begin(), extra.end());
    TlsGateway out{startLocalGateway(options, openFilesSoftLimit, openFilesHardLimit)};
    // Port 0 was asked for above, so the actual port is known only from what the gateway prints.
    out.httpsPort = loggedPort(out.gateway.process.err, "HTTPS: https://NAME\\.example\\.test:");
    return out;
}

SchemeGateway::~SchemeGateway()
{
    // The client is stopped before the gateway it is connected to.
    stopProgram(client);
    stopProgram(running.process);
}

std::string SchemeGateway::start(Scheme scheme, std::vector<std::string> options, unsigned long openFilesSoftLimit,
                                 unsigned long openFilesHardLimit)
{
    scheme_ = scheme;
    if (scheme == Scheme::https) {
        // Without a certificate no gateway is started, and the reason is passed on as the result.
        if (!exampleTls().problem.empty()) return exampleTls().problem;
        TlsGateway started = startTlsGateway(exampleTls().served.certificate, exampleTls().served.key,
                                             std::move(options), openFilesSoftLimit, openFilesHardLimit);
        running = std::move(started.gateway);
        port_ = started.httpsPort;
    } else {
        // Inserted in front, so the caller's options follow the fixed ones, as they do in
        // startTlsGateway.
        options.insert(options.begin(), {"-listen", "127.0.0.1", "-domain", exampleDomain});
        running = startLocalGateway(options, openFilesSoftLimit, openFilesHardLimit);
        port_ = running.publicPort;
    }
    return port_ > 0 ? "" : "the gateway did not start: " + running.process.err;
}

// Call it after a successful start(), which fills in the control port. Success is judged by the
// gateway's output, not the client's.
std::string SchemeGateway::startTunnel(int localPort)
{
    const std::string gatewayAddress = "127.0.0.1:" + std::to_string(running.controlPort);
    client = startProgram(TUNNEL_BINARY, {"-gateway", gatewayAddress, "-subdomain", "site", std::to_string(localPort)});
    if (!waitForOutput(running.process, "Tunnel site online", scaled(std::chrono::seconds(10)), true))
        return "tunnel site not online: " + running.process.err;
    return "";
}

std::string SchemeGateway::host(const std::string& name) const
{
    // With port 8080, "site" gives "site.example.test:8080" and an empty name gives
    // "example.test:8080".
    return (name.empty() ? exampleDomain : name + "." + exampleDomain) + ":" + std::to_string(port_);
}

Visitor SchemeGateway::visitor(const std::string& source, const std::string& name) const
{
    // The name goes without a port here, because TLS uses it for the server name and the
    // certificate check.
    return Visitor(scheme_, port_, source, name.empty() ? exampleDomain : name + "." + exampleDomain,
                   scheme_ == Scheme::https ? exampleTls().ca.certificate : "");
}

Drained SchemeGateway::visit(const std::string& source, const std::string& request,
                             std::chrono::milliseconds limit) const
{
    // The empty name makes the handshake ask for the domain itself; the Host header is whatever
    // `request` carries.
    Visitor conn = visitor(source, "");
    if (!conn.ready() || !conn.send(request)) return Drained{};
    return conn.readUntilClose(limit);
}

const char* schemeName(Scheme scheme) { return scheme == Scheme::https ? "https" : "http"; }

}  // namespace testing_support
