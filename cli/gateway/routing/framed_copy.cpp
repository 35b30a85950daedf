#include "gateway/routing/framed_copy.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "shared/relay.hpp"

namespace tunnel {

namespace {

// Built outside the coroutines: GCC 12 mishandles braced temporaries in
// coroutine bodies.
FramedEnd failedWith(std::error_code ec)
{
    FramedEnd end;
    end.ec = ec == asio::error::eof ? std::error_code(asio::error::connection_aborted) : ec;
    return end;
}

FramedEnd brokenBody()
{
    FramedEnd end;
    end.ec = std::make_error_code(std::errc::protocol_error);
    end.broken = true;
    return end;
}

void movedWay(RelayWatch& watch, Way way)
{
    if (way == Way::request) return requestMoved(watch);
    watch.clock.lastMoved = std::chrono::steady_clock::now();
    watch.clock.answerOwed = false;
}

// `prefix` and the first `count` bytes the reader holds, in one write;
// those bytes are then used up.
Task<std::error_code> writeWithHeld(Stream& to, std::string_view prefix, LineReader& from, std::size_t count,
                                    std::chrono::milliseconds limit)
{
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(prefix),
                                                   asio::buffer(heldBytes(from).substr(0, count))};
    std::error_code ec;
    if (asio::buffer_size(pieces) > 0) ec = co_await writeAll(to, pieces, limit);
    consumeHeld(from, count);
    co_return ec;
}

// How much of the next read belongs to the body when it is not chunked:
// never more than the length left, so nothing after it is taken.
std::size_t readableOfBody(const BodyProgress& body)
{
    if (body.framing.kind == BodyKind::length)
        return static_cast<std::size_t>(std::min<std::uint64_t>(body.remaining, copyChunkSize));
    return copyChunkSize;
}

// A body of a length, or one that runs to the close, in whole chunks
// straight from the socket: a large body costs what a plain copy does.
Task<FramedEnd> copyCounted(LineReader& from, Stream& to, BodyProgress& body, RelayWatch& watch, Way way,
                            std::chrono::milliseconds limit)
{
    Stream& source = *from.stream;
    // The rest of a body has most often come with its head: read first.
    bool drained = false;
    FramedEnd end;
    while (body.framing.kind != BodyKind::none) {
        std::error_code ec;
        // As in copyStream: a plain stream waits without a coroutine frame
        // of its own, which per chunk costs a large download a tenth more
        // CPU.
        if (drained && source.tls) ec = co_await awaitReadable(source);
        else if (drained) std::tie(ec) = co_await source.socket.async_wait(Socket::wait_read, useTuple);
        if (ec) co_return failedWith(ec);
        BorrowedChunk chunk;
        const std::size_t n = readNow(source, chunk.data(), readableOfBody(body), ec);
        if (ec == asio::error::would_block) {
            drained = true;
            continue;
        }
        if (ec == asio::error::eof && body.framing.kind == BodyKind::rest) {
            end.closed = true;
            co_return end;
        }
        if (ec) co_return failedWith(ec);
        drained = n < readableOfBody(body);
        advanceBody(body, std::string_view(chunk.data(), n));
        movedWay(watch, way);
        const std::size_t sent = writeNow(to, asio::buffer(chunk.data(), n), ec);
        if (!ec && sent < n) ec = co_await writeAll(to, asio::buffer(chunk.data() + sent, n - sent), limit);
        if (ec) co_return failedWith(ec);
    }
    co_return end;
}

// A chunked body through the reader: the bytes after its end stay there.
Task<FramedEnd> copyChunked(LineReader& from, Stream& to, BodyProgress& body, RelayWatch& watch, Way way,
                            std::chrono::milliseconds limit)
{
    BodyStep step;
    while (step.status == BodyStatus::more) {
        std::error_code ec = co_await fillReader(from);
        if (ec) co_return failedWith(ec);
        movedWay(watch, way);
        step = advanceBody(body, heldBytes(from));
        if ((ec = co_await writeWithHeld(to, std::string_view(), from, step.taken, limit))) co_return failedWith(ec);
    }
    if (step.status == BodyStatus::broken)
        co_return brokenBody();
    co_return FramedEnd();
}

}  // namespace

Task<FramedEnd> copyFramed(LineReader& from, Stream& to, std::string_view head, Framing framing, RelayWatch& watch,
                           Way way, std::chrono::milliseconds limit)
{
    movedWay(watch, way);
    BodyProgress body = startBody(framing);
    const BodyStep first = advanceBody(body, heldBytes(from));
    std::error_code ec = co_await writeWithHeld(to, head, from, first.taken, limit);
    if (ec) co_return failedWith(ec);
    if (first.status == BodyStatus::done) co_return FramedEnd();
    if (first.status == BodyStatus::broken)
        co_return brokenBody();
    if (way == Way::request) watch.requestUnderWay = true;
    FramedEnd end = framing.kind == BodyKind::chunked
                        ? co_await copyChunked(from, to, body, watch, way, limit)
                        : co_await copyCounted(from, to, body, watch, way, limit);
    watch.requestUnderWay = false;
    co_return end;
}

}  // namespace tunnel
