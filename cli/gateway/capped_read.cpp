/*
 * Reads a request head or a first line piece by piece while counting each piece against the caps
 * in gateway.limits. The public functions differ only in where reading stops and whose address key
 * is counted; readWithinCaps does the work for them.
 */
#include "gateway/capped_read.hpp"

#include <algorithm>
#include <string_view>

namespace tunnel {

namespace {

enum class Until { emptyLine, firstLine };

// Expects the line with its line feed still on it.
bool isBlankLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

CappedRead ended(HeadStatus status, std::string text = {}) { return CappedRead{HeadRead{status, std::move(text)}, false}; }

// The status alone looks like a failed read; overCap tells the caller it was a cap.
CappedRead refused() { return CappedRead{HeadRead{HeadStatus::failed, {}}, true}; }

// `addressKey` is taken by value because the coroutine can outlive the caller's string, such as
// the temporary from peerKey.
Task<CappedRead> readWithinCaps(Connection& connection, AddressLimits& limits, std::size_t limit, Until until,
                                std::string addressKey)
{
    std::error_code ec;
    if (heldBytes(connection.reader).empty() && connection.socket.available(ec) == 0) {
        // Waiting costs nothing yet: no slot, and no buffer until bytes come.
        auto [waitError] = co_await connection.socket.async_wait(Socket::wait_read, useTuple);
        if (waitError) co_return ended(HeadStatus::failed);
    }
    UnfinishedSlot slot;
    if (!takeUnfinished(limits, addressKey, slot)) co_return refused();
    std::string text;
    std::size_t lineStart = 0;
    for (;;) {
        // Reached only while the end has not been seen, so a head that ends exactly at the limit
        // is still complete.
        if (text.size() >= limit) co_return ended(HeadStatus::tooLarge, std::move(text));
        // Only what the reader holds is taken, so every byte read is counted
        // before the next wait: a head that stops in the middle of a
        // reader's buffer holds its share for all it sent.
        if (heldBytes(connection.reader).empty()) {
            const std::error_code ec = co_await fillReader(connection.reader);
            if (ec) co_return ended(HeadStatus::failed);
        }
        const std::size_t held = heldBytes(connection.reader).size();
        // With a limit of 16384, 16000 bytes read and 4096 held, this takes at most 384.
        LineRead part = co_await readLine(connection.reader, std::min(limit - text.size(), held));
        if (part.ec) co_return ended(HeadStatus::failed);
        text += part.line;
        if (!holdMore(slot, part.line.size())) co_return refused();
        // The line goes on in the next piece. lineStart stays put, so a "\r\n" split between two
        // pieces is still seen as blank.
        if (!part.complete) continue;
        if (until == Until::firstLine || isBlankLine(std::string_view(text).substr(lineStart)))
            co_return ended(HeadStatus::complete, std::move(text));
        lineStart = text.size();
    }
}

}  // namespace

Task<CappedRead> readHeadWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit)
{
    return readWithinCaps(connection, gateway.limits, limit, Until::emptyLine, peerKey(connection.socket));
}

Task<CappedRead> readHeadWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit,
                                    const std::string& addressKey)
{
    return readWithinCaps(connection, gateway.limits, limit, Until::emptyLine, addressKey);
}

Task<CappedRead> readFirstLineWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit)
{
    return readWithinCaps(connection, gateway.limits, limit, Until::firstLine, peerKey(connection.socket));
}

}  // namespace tunnel
