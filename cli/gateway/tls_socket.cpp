#include "gateway/tls_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <openssl/err.h>

#include "shared/relay.hpp"

namespace tunnel {

namespace {

// Every OpenSSL call starts with the thread's error queue empty, or what
// SSL_get_error says could be about an earlier connection; and it is left
// empty after a failure for the same reason.
void clearErrors() { ERR_clear_error(); }

// The failure of the last call on a session, as an error code. `sysError`
// is errno as the call left it.
std::error_code sslFailure(int sslError, int sysError)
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
    clearErrors();
    return ec;
}

bool wantsIo(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

// Waits until the socket can do what the session asked for.
Task<std::error_code> awaitWant(TlsSocket& tls, int sslError)
{
    const auto wait = sslError == SSL_ERROR_WANT_WRITE ? Socket::wait_write : Socket::wait_read;
    auto [ec] = co_await tls.socket.async_wait(wait, useTuple);
    co_return ec;
}

// The session reads and writes the descriptor by its number: once the
// socket is closed (by a deadline, say) that number may already belong to
// another connection, so no call may reach OpenSSL after it.
bool usable(const TlsSocket& tls) { return tls.ssl && tls.socket.is_open(); }

}  // namespace

TlsSocket tlsServerSocket(Socket socket, TlsContext& context)
{
    TlsSocket tls{std::move(socket), nullptr};
    std::error_code ec;
    tls.socket.non_blocking(true, ec);
    if (ec) return tls;
#ifdef SO_NOSIGPIPE
    // OpenSSL writes with write(2): no SIGPIPE for a visitor gone (macOS).
    int on = 1;
    ::setsockopt(tls.socket.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    clearErrors();
    tls.ssl.reset(SSL_new(context.native_handle()));
    if (!tls.ssl || SSL_set_fd(tls.ssl.get(), tls.socket.native_handle()) != 1) {
        tls.ssl.reset();
        clearErrors();
        return tls;
    }
    // Release the record buffers between records; write record by record,
    // from wherever the rest of the data is when a write is tried again.
    SSL_set_mode(tls.ssl.get(),
                 SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A visitor that closes without close_notify has ended its requests, as
    // browsers often do: HTTP's own framing tells a cut body.
    SSL_set_options(tls.ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // One system call takes in what the socket holds, not each record's
    // header and then its body.
    SSL_set_read_ahead(tls.ssl.get(), 1);
    SSL_set_accept_state(tls.ssl.get());
    return tls;
}

Task<std::error_code> acceptTls(TlsSocket& tls)
{
    for (;;) {
        if (!usable(tls)) co_return asio::error::bad_descriptor;
        clearErrors();
        const int result = SSL_accept(tls.ssl.get());
        if (result == 1) co_return std::error_code();
        const int sysError = errno;
        const int sslError = SSL_get_error(tls.ssl.get(), result);
        if (!wantsIo(sslError)) co_return sslFailure(sslError, sysError);
        const std::error_code ec = co_await awaitWant(tls, sslError);
        if (ec) co_return ec;
    }
}

Task<std::error_code> awaitTlsInput(TlsSocket& tls)
{
    if (!usable(tls)) co_return asio::error::bad_descriptor;
    // After a read that returned bytes, more may be there, in OpenSSL's
    // buffer or the socket's: the next read is tried at once, and only a
    // read that found no whole record waits.
    if (tls.lastRead == 0) co_return std::error_code();
    co_return co_await awaitWant(tls, tls.lastRead);
}

TlsRead readTlsNow(TlsSocket& tls, char* into, std::size_t size)
{
    TlsRead read;
    if (!usable(tls)) {
        read.ec = asio::error::bad_descriptor;
        return read;
    }
    clearErrors();
    tls.lastRead = 0;
    if (SSL_read_ex(tls.ssl.get(), into, size, &read.size) == 1) return read;
    const int sysError = errno;
    const int sslError = SSL_get_error(tls.ssl.get(), 0);
    read.size = 0;
    if (wantsIo(sslError)) {
        // A TLS 1.3 key update can make a read write an answer first.
        tls.lastRead = sslError;
        clearErrors();
    } else {
        read.ec = sslFailure(sslError, sysError);
    }
    return read;
}

Task<std::error_code> writeTls(TlsSocket& tls, asio::const_buffer data)
{
    const char* next = static_cast<const char*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        if (!usable(tls)) co_return asio::error::bad_descriptor;
        clearErrors();
        std::size_t written = 0;
        if (SSL_write_ex(tls.ssl.get(), next, left, &written) == 1) {
            next += written;
            left -= written;
            continue;
        }
        const int sysError = errno;
        const int sslError = SSL_get_error(tls.ssl.get(), 0);
        if (!wantsIo(sslError)) co_return sslFailure(sslError, sysError);
        clearErrors();
        const std::error_code ec = co_await awaitWant(tls, sslError);
        if (ec) co_return ec;
    }
    co_return std::error_code();
}

Task<void> shutDownTls(TlsSocket& tls)
{
    // First our close_notify, then, until the visitor's arrives, whatever
    // it still sends is read and dropped.
    for (;;) {
        if (!usable(tls)) co_return;
        clearErrors();
        const int result = SSL_shutdown(tls.ssl.get());
        if (result == 1) co_return;
        if (result == 0) break;
        const int sysError = errno;
        const int sslError = SSL_get_error(tls.ssl.get(), result);
        if (!wantsIo(sslError)) {
            sslFailure(sslError, sysError);
            co_return;
        }
        clearErrors();
        // Not awaited inside the condition: clang 14 with optimisation has
        // built such awaits into tasks that never resumed.
        const std::error_code ec = co_await awaitWant(tls, sslError);
        if (ec) co_return;
    }
    for (;;) {
        const std::error_code ec = co_await awaitTlsInput(tls);
        if (ec) co_return;
        BorrowedChunk chunk;
        const TlsRead read = readTlsNow(tls, chunk.data(), copyChunkSize);
        if (read.ec) co_return;
    }
}

}  // namespace tunnel
