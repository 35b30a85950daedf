// A connection's byte stream, whatever carries it: a plain TCP socket, or
// TLS over one (the gateway's https port, whose session the gateway keeps
// behind `TlsOps`, so that the client links no TLS library). Every reader,
// writer, deadline and relay takes a Stream and never asks which it is.
//
// A read and a write may wait at the same time, from two coroutines of the
// stream's own thread; two reads or two writes never do.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>

#include "shared/asio_compat.hpp"

namespace tunnel {

struct Stream;
struct TlsSession;  // the gateway's; opaque here

// What a TLS session does in place of the socket's own calls.
struct TlsOps {
    // As readNow below.
    std::size_t (*readNow)(Stream& stream, char* into, std::size_t size, std::error_code& ec);
    Task<std::error_code> (*awaitReadable)(Stream& stream);
    // Writes it all, or fails; with a limit, a write that waits longer
    // closes the stream.
    Task<std::error_code> (*write)(Stream& stream, asio::const_buffer data, std::chrono::milliseconds limit);
    // Says the end (close_notify) and waits, within `limit`, for the peer's.
    Task<void> (*finish)(Stream& stream, std::chrono::milliseconds limit);
    void (*free)(TlsSession* session);
};

struct Stream {
    explicit Stream(Socket s) : socket(std::move(s)) {}
    explicit Stream(const asio::any_io_executor& ex) : socket(ex) {}
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Socket socket;
    TlsSession* tls = nullptr;  // null for plain TCP; owned, freed through tlsOps
    const TlsOps* tlsOps = nullptr;
};

// No limit on a write: the client's own connections, whose peers are the
// developer's local server and the gateway it chose.
inline constexpr std::chrono::milliseconds noLimit{0};

// Waits until readNow is worth trying; without holding a buffer meanwhile.
Task<std::error_code> awaitReadable(Stream& stream);

// What has arrived, at most `size` bytes, without waiting: 0 with
// asio::error::would_block when nothing is there yet, asio::error::eof at
// the clean end of the stream, or the failure.
std::size_t readNow(Stream& stream, char* into, std::size_t size, std::error_code& ec);

// Writes every byte of `pieces`, in order. With a limit, a write that has
// waited that long for the peer to take bytes closes the stream and fails.
Task<std::error_code> writeAll(Stream& stream, std::span<const asio::const_buffer> pieces,
                               std::chrono::milliseconds limit = noLimit);
Task<std::error_code> writeAll(Stream& stream, asio::const_buffer data, std::chrono::milliseconds limit = noLimit);

// What of `data` a plain stream takes at once, without waiting (the
// common case, with no coroutine of its own): the bytes sent, with no error
// when it would have had to wait. A TLS stream sends nothing here.
std::size_t writeNow(Stream& stream, asio::const_buffer data, std::error_code& ec);

// The peer sees the end of what this side sends and may still answer.
// Over TLS the stream has no half-close: it says its end and stops.
void shutDownSending(Stream& stream);

// Closes the stream; whatever waits on it ends with an error.
void closeStream(Stream& stream);

// Closes with a reset instead of an orderly end, so the peer learns at
// once that what it was sent is incomplete.
void abortStream(Stream& stream);

// The orderly end: says the end, lets the peer finish within `limit` (a
// close with unread input would reset the connection under the last bytes
// written) and closes.
Task<void> finishStream(Stream& stream, std::chrono::milliseconds limit);

std::optional<asio::ip::address> peerAddress(const Stream& stream);

}  // namespace tunnel
