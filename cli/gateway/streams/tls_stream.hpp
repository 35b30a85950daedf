// TLS as a model of the stream (shared/stream.hpp), driven straight on its
// socket: OpenSSL reads and writes the descriptor itself, and the event
// loop only waits until the socket is ready. Unlike a TLS stream over an
// in-memory pair of buffers, which keeps four record-sized buffers per
// connection for its whole life, an idle connection here holds no record
// buffer at all (OpenSSL releases them between records): a few KiB
// instead of about a hundred.
#pragma once

#include <system_error>

#include "gateway/streams/tls_context.hpp"
#include "shared/stream.hpp"

namespace tunnel {

// Puts a new server session of `context` (which the session keeps alive on
// its own) on the stream's socket, made non-blocking; false when the
// session could not be made. From then on the stream reads and writes
// through TLS.
bool startTls(Stream& stream, TlsContext& context);

// The server's side of the handshake; the caller sets its time limit.
Task<std::error_code> acceptTls(Stream& stream);

}  // namespace tunnel
