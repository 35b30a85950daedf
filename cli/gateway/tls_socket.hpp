// A TLS server connection driven straight on its socket: OpenSSL reads and
// writes the descriptor itself, and the event loop only waits until the
// socket is ready. Unlike a TLS stream over an in-memory pair of buffers,
// which keeps four record-sized buffers per connection for its whole life,
// an idle connection here holds no record buffer at all (OpenSSL releases
// them between records): a few KiB instead of about a hundred.
//
// One read and one write may wait at the same time, from two coroutines of
// the connection's own thread.
#pragma once

#include <memory>
#include <system_error>

#include <openssl/ssl.h>

#include "gateway/tls_context.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct TlsSocket {
    Socket socket;
    std::unique_ptr<SSL, SslFree> ssl;  // empty when it could not be made
    // What the last read waits for: SSL_ERROR_WANT_READ (the rest of a
    // record), SSL_ERROR_WANT_WRITE, or 0 when it returned bytes.
    int lastRead = 0;
};

// The socket made non-blocking under a new TLS session of `context`
// (which the session keeps alive on its own). `ssl` is empty when the
// session could not be made.
TlsSocket tlsServerSocket(Socket socket, TlsContext& context);

// The server's side of the handshake.
Task<std::error_code> acceptTls(TlsSocket& tls);

struct TlsRead {
    std::error_code ec;  // asio::error::eof once the visitor ended cleanly
    std::size_t size = 0;
};

// Waits, without holding a buffer meanwhile, until readTlsNow is worth
// trying: at once after a read that returned bytes (or before the first),
// else until the socket is ready for what the last read waits for.
Task<std::error_code> awaitTlsInput(TlsSocket& tls);

// Whatever decrypted bytes are ready, at most `size`, without waiting:
// size 0 and no error when a record has not arrived whole yet. A visitor
// that ends with close_notify, or closes the connection between records,
// ends cleanly (asio::error::eof); one that cuts a record short fails.
TlsRead readTlsNow(TlsSocket& tls, char* into, std::size_t size);

// Writes all of `data`, in records, waiting as the socket needs.
Task<std::error_code> writeTls(TlsSocket& tls, asio::const_buffer data);

// Tells the visitor the answer is complete (close_notify) and waits, within
// the deadline the caller sets, for its own, so the connection is not
// reset under the answer's last bytes.
Task<void> shutDownTls(TlsSocket& tls);

}  // namespace tunnel
