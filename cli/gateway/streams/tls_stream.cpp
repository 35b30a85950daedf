#include "gateway/streams/tls_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "shared/deadline.hpp"
#include "shared/relay.hpp"

namespace tunnel {

struct TlsSession {
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::unique_ptr<SSL, SslFree> ssl;
    // What the last read waits for: SSL_ERROR_WANT_READ (the rest of a
    // record), SSL_ERROR_WANT_WRITE, or 0 when it returned bytes.
    int lastRead = 0;
    // After a fatal error OpenSSL must not be asked for anything more, a
    // close_notify least of all.
    bool fatal = false;
};

namespace {

// Every OpenSSL call starts with the thread's error queue empty, or what
// SSL_get_error says could be about an earlier connection; and it is left
// empty after a failure for the same reason.
void clearErrors() { ERR_clear_error(); }

// The failure of the last call on a session, as an error code. `sysError`
// is errno as the call left it.
std::error_code sslFailure(TlsSession& session, int sslError, int sysError)
{
    std::error_code ec;
    if (sslError == SSL_ERROR_ZERO_RETURN)
        ec = asio::error::eof;
    else if (sslError == SSL_ERROR_SYSCALL && sysError != 0)
        ec = std::error_code(sysError, asio::error::get_system_category());
    else if (sslError == SSL_ERROR_SYSCALL)
        ec = asio::error::connection_reset;
    else
        ec = std::make_error_code(std::errc::protocol_error);
    if (sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL) session.fatal = true;
    clearErrors();
    return ec;
}

bool wantsIo(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

// Waits until the socket can do what the session asked for.
Task<std::error_code> awaitWant(Stream& stream, int sslError)
{
    const auto wait = sslError == SSL_ERROR_WANT_WRITE ? Socket::wait_write : Socket::wait_read;
    auto [ec] = co_await stream.socket.async_wait(wait, useTuple);
    co_return ec;
}

// The session reads and writes the descriptor by its number: once the
// socket is closed (by a deadline, say) that number may already belong to
// another connection, so no call may reach OpenSSL after it.
bool usable(const Stream& stream) { return stream.tls && !stream.tls->fatal && stream.socket.is_open(); }

Task<std::error_code> awaitInput(Stream& stream)
{
    if (!usable(stream)) co_return asio::error::bad_descriptor;
    // After a read that returned bytes, more may be there, in OpenSSL's
    // buffer or the socket's: the next read is tried at once, and only a
    // read that found no whole record waits.
    if (stream.tls->lastRead == 0) co_return std::error_code();
    co_return co_await awaitWant(stream, stream.tls->lastRead);
}

// Size 0 and would_block when a record has not arrived whole yet. A
// visitor that ends with close_notify, or closes the connection between
// records, ends cleanly (asio::error::eof); one that cuts a record short
// fails.
std::size_t readDecrypted(Stream& stream, char* into, std::size_t size, std::error_code& ec)
{
    if (!usable(stream)) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    TlsSession& session = *stream.tls;
    clearErrors();
    session.lastRead = 0;
    std::size_t read = 0;
    if (SSL_read_ex(session.ssl.get(), into, size, &read) == 1) {
        ec.clear();
        return read;
    }
    const int sysError = errno;
    const int sslError = SSL_get_error(session.ssl.get(), 0);
    if (wantsIo(sslError)) {
        // A TLS 1.3 key update can make a read write an answer first.
        session.lastRead = sslError;
        clearErrors();
        ec = asio::error::would_block;
    } else {
        ec = sslFailure(session, sslError, sysError);
    }
    return 0;
}

Task<std::error_code> writeEncrypted(Stream& stream, asio::const_buffer data, std::chrono::milliseconds limit)
{
    const char* next = static_cast<const char*>(data.data());
    std::size_t left = data.size();
    std::optional<Deadline> deadline;
    while (left > 0) {
        if (!usable(stream)) co_return asio::error::bad_descriptor;
        TlsSession& session = *stream.tls;
        clearErrors();
        std::size_t written = 0;
        if (SSL_write_ex(session.ssl.get(), next, left, &written) == 1) {
            next += written;
            left -= written;
            continue;
        }
        const int sysError = errno;
        const int sslError = SSL_get_error(session.ssl.get(), 0);
        if (!wantsIo(sslError)) co_return sslFailure(session, sslError, sysError);
        clearErrors();
        if (limit > noLimit && !deadline) deadline.emplace(stream, limit);
        const std::error_code ec = co_await awaitWant(stream, sslError);
        if (ec) co_return ec;
    }
    co_return std::error_code();
}

// First our close_notify, then, until the visitor's arrives, whatever it
// still sends is read and dropped; all within `limit`.
Task<void> finishTls(Stream& stream, std::chrono::milliseconds limit)
{
    Deadline deadline(stream, limit);
    for (;;) {
        if (!usable(stream)) co_return;
        clearErrors();
        const int result = SSL_shutdown(stream.tls->ssl.get());
        if (result == 1) co_return;
        if (result == 0) break;
        const int sysError = errno;
        const int sslError = SSL_get_error(stream.tls->ssl.get(), result);
        if (!wantsIo(sslError)) {
            sslFailure(*stream.tls, sslError, sysError);
            co_return;
        }
        clearErrors();
        // Not awaited inside the condition: clang 14 with optimisation has
        // built such awaits into tasks that never resumed.
        const std::error_code ec = co_await awaitWant(stream, sslError);
        if (ec) co_return;
    }
    for (;;) {
        std::error_code ec = co_await awaitInput(stream);
        if (ec) co_return;
        BorrowedChunk chunk;
        readDecrypted(stream, chunk.data(), copyChunkSize, ec);
        if (ec && ec != asio::error::would_block) co_return;
    }
}

void freeSession(TlsSession* session) { delete session; }

constexpr TlsOps tlsOps{readDecrypted, awaitInput, writeEncrypted, finishTls, freeSession};

}  // namespace

bool startTls(Stream& stream, TlsContext& context)
{
    std::error_code ec;
    stream.socket.non_blocking(true, ec);
    if (ec) return false;
#ifdef SO_NOSIGPIPE
    // OpenSSL writes with write(2): no SIGPIPE for a visitor gone (macOS).
    int on = 1;
    ::setsockopt(stream.socket.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    clearErrors();
    auto session = std::make_unique<TlsSession>();
    session->ssl.reset(SSL_new(context.native_handle()));
    if (!session->ssl || SSL_set_fd(session->ssl.get(), stream.socket.native_handle()) != 1) {
        clearErrors();
        return false;
    }
    SSL* ssl = session->ssl.get();
    // Release the record buffers between records; write record by record,
    // from wherever the rest of the data is when a write is tried again.
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A visitor that closes without close_notify has ended its requests, as
    // browsers often do: HTTP's own framing tells a cut body.
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // One system call takes in what the socket holds, not each record's
    // header and then its body.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_accept_state(ssl);
    stream.tls = session.release();
    stream.tlsOps = &tlsOps;
    return true;
}

Task<std::error_code> acceptTls(Stream& stream)
{
    for (;;) {
        if (!usable(stream)) co_return asio::error::bad_descriptor;
        clearErrors();
        const int result = SSL_accept(stream.tls->ssl.get());
        if (result == 1) co_return std::error_code();
        const int sysError = errno;
        const int sslError = SSL_get_error(stream.tls->ssl.get(), result);
        if (!wantsIo(sslError)) co_return sslFailure(*stream.tls, sslError, sysError);
        const std::error_code ec = co_await awaitWant(stream, sslError);
        if (ec) co_return ec;
    }
}

}  // namespace tunnel
