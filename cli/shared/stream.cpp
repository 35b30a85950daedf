/*
 * Carries reads, writes and the ways of ending a connection over either plain TCP or TLS, choosing
 * by whether `stream.tls` is set. Plain writes try the socket first and wait only when it takes
 * nothing; TLS work goes through the function table in `tlsOps`. Reads come in pairs: await
 * readability, then read what is there, and treat would_block as a reason to wait again. An
 * orderly finish stops sending, drains the peer and then closes, while an abort closes at once.
 */
#include "shared/stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "shared/deadline.hpp"
#include "shared/sockets.hpp"

namespace tunnel {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int sendFlags = MSG_DONTWAIT;  // macOS: both programs ignore SIGPIPE (setUpOutput)
#endif

// Pieces at once in one system call; more are sent in turns.
constexpr std::size_t piecesPerCall = 8;

// One non-blocking send of what is left: the bytes taken, or 0 with
// asio::error::would_block or the failure.
std::size_t sendNow(Stream& stream, std::span<const asio::const_buffer> pieces, std::size_t skip,
                    std::error_code& ec)
{
    // `skip` counts bytes already sent across all pieces. With pieces of 10 and 20 bytes and a
    // skip of 12, the first is passed over, leaving 2, and the second is sent from its byte 2 with
    // length 18. Empty pieces are passed over too.
    std::array<iovec, piecesPerCall> vectors{};
    std::size_t count = 0;
    for (const auto& piece : pieces) {
        // Pieces beyond the eighth are left out of this call; the short count makes writePlain
        // come back for them.
        if (count == vectors.size()) break;
        if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
        }
        vectors[count].iov_base = const_cast<char*>(static_cast<const char*>(piece.data())) + skip;
        vectors[count].iov_len = piece.size() - skip;
        skip = 0;
        ++count;
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    // The field's type differs between systems, hence the cast to whatever it is here.
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    for (;;) {
        const auto n = ::sendmsg(stream.socket.native_handle(), &message, sendFlags);
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = errno == EAGAIN || errno == EWOULDBLOCK ? std::error_code(asio::error::would_block)
                                                     : std::error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

// Most writes go out at once; only one the peer does not take waits, and
// only then is a deadline armed.
Task<std::error_code> writePlain(Stream& stream, std::span<const asio::const_buffer> pieces,
                                 std::chrono::milliseconds limit)
{
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    std::size_t sent = 0;
    std::optional<Deadline> deadline;
    while (sent < total) {
        // The socket may have been closed during the wait below, by the deadline or by another
        // coroutine, so it is checked before its handle is used again.
        if (!stream.socket.is_open()) co_return asio::error::bad_descriptor;
        std::error_code ec;
        sent += sendNow(stream, pieces, sent, ec);
        if (ec == asio::error::would_block) {
            // Armed at the first wait and kept until the write returns: later progress does not
            // restart it, so a peer taking a few bytes at a time cannot extend the limit.
            if (limit > noLimit && !deadline) deadline.emplace(stream, limit);
            // The wait's result replaces would_block, so a successful wait clears the error and
            // the loop sends again from `sent`.
            std::tie(ec) = co_await stream.socket.async_wait(Socket::wait_write, useTuple);
        }
        if (ec) co_return ec;
    }
    co_return std::error_code();
}

// Most a peer's last bytes are read and dropped before the close.
constexpr std::size_t discardLimit = 1024 * 1024;

// Reads and drops what the peer still sends, until it ends or fails.
Task<void> discardUntilEnd(Stream& stream)
{
    char scratch[4096];
    std::size_t total = 0;
    while (total < discardLimit) {
        std::error_code ec = co_await awaitReadable(stream);
        if (ec) co_return;
        total += readNow(stream, scratch, sizeof scratch, ec);
        // A stream can wake as readable and still have nothing to give; that only leads to another
        // wait.
        if (ec && ec != asio::error::would_block) co_return;
    }
}

}  // namespace

Stream::~Stream()
{
    // `tlsOps` must be set whenever `tls` is. The session is freed before the socket member is
    // destroyed.
    if (tls) tlsOps->free(tls);
}

Task<std::error_code> awaitReadable(Stream& stream)
{
    if (stream.tls) co_return co_await stream.tlsOps->awaitReadable(stream);
    auto [ec] = co_await stream.socket.async_wait(Socket::wait_read, useTuple);
    co_return ec;
}

std::size_t readNow(Stream& stream, char* into, std::size_t size, std::error_code& ec)
{
    if (stream.tls) return stream.tlsOps->readNow(stream, into, size, ec);
    return receiveNow(stream.socket, into, size, ec);
}

Task<std::error_code> writeAll(Stream& stream, std::span<const asio::const_buffer> pieces,
                               std::chrono::milliseconds limit)
{
    if (!stream.tls) co_return co_await writePlain(stream, pieces, limit);
    for (const auto& piece : pieces) {
        if (piece.size() == 0) continue;
        // The limit is handed to each piece's write separately. A failure stops here, with earlier
        // pieces already written.
        const std::error_code ec = co_await stream.tlsOps->write(stream, piece, limit);
        if (ec) co_return ec;
    }
    co_return std::error_code();
}

Task<std::error_code> writeAll(Stream& stream, asio::const_buffer data, std::chrono::milliseconds limit)
{
    // The array lives in this coroutine's frame, so the span stays valid while the inner write
    // waits.
    const std::array<asio::const_buffer, 1> pieces{data};
    co_return co_await writeAll(stream, std::span<const asio::const_buffer>(pieces), limit);
}

std::size_t writeNow(Stream& stream, asio::const_buffer data, std::error_code& ec)
{
    ec.clear();
    // Zero without an error sends the caller on to writeAll, which writes the TLS data or reports
    // the closed socket.
    if (stream.tls || !stream.socket.is_open()) return 0;
    const std::array<asio::const_buffer, 1> pieces{data};
    const std::size_t sent = sendNow(stream, pieces, 0, ec);
    if (ec == asio::error::would_block) ec.clear();
    return sent;
}

void shutDownSending(Stream& stream)
{
    // TLS has no half-close that browsers honour: a TLS stream's end is
    // said by finishStream.
    if (stream.tls) return;
    std::error_code ignored;
    stream.socket.shutdown(Socket::shutdown_send, ignored);
}

void closeStream(Stream& stream) { closeQuietly(stream.socket); }

void abortStream(Stream& stream)
{
    std::error_code ignored;
    // Lingering for zero seconds makes the close discard unsent data and send a reset.
    if (stream.socket.is_open()) stream.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    closeQuietly(stream.socket);
}

Task<void> finishStream(Stream& stream, std::chrono::milliseconds limit)
{
    if (!stream.socket.is_open()) co_return;
    if (stream.tls) {
        co_await stream.tlsOps->finish(stream, limit);
    } else {
        std::error_code ignored;
        stream.socket.shutdown(Socket::shutdown_send, ignored);
        // When the limit passes, the stream is closed and the pending wait fails, which ends the
        // drain; closing again below does no harm.
        Deadline deadline(stream, limit);
        co_await discardUntilEnd(stream);
    }
    closeStream(stream);
}

std::optional<asio::ip::address> peerAddress(const Stream& stream)
{
    std::error_code ec;
    const Endpoint peer = stream.socket.remote_endpoint(ec);
    // A socket that is closed or no longer connected has no peer to name, so the result is empty.
    if (ec) return std::nullopt;
    return peer.address();
}

}  // namespace tunnel
