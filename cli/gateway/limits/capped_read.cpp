#include "gateway/limits/capped_read.hpp"

#include <algorithm>
#include <string_view>

#include "shared/deadline.hpp"

namespace tunnel {

namespace {

enum class Until { emptyLine, firstLine };

CappedRead ended(HeadStatus status, std::string text = {}) { return CappedRead{HeadRead{status, std::move(text)}, false}; }

CappedRead refused() { return CappedRead{HeadRead{HeadStatus::failed, {}}, true}; }

Task<CappedRead> readWithinSlot(Connection& connection, AddressLimits& limits, std::size_t limit, Until until)
{
    UnfinishedSlot own;
    UnfinishedSlot* slot = &connection.opening;
    if (!slot->limits) {
        // A later head: waiting for it costs nothing, no share and no buffer
        // until bytes come.
        if (heldBytes(connection.reader).empty()) {
            const std::error_code ec = co_await awaitReadable(connection.stream);
            if (ec) co_return ended(HeadStatus::failed);
        }
        if (!takeUnfinished(limits, connection.addressKey, own)) co_return refused();
        slot = &own;
    }
    std::string text;
    std::size_t lineStart = 0;
    for (;;) {
        if (text.size() >= limit) co_return ended(HeadStatus::tooLarge, std::move(text));
        // Only what the reader holds is taken, so every byte read is counted
        // before the next wait: a head that stops in the middle of a
        // reader's buffer holds its share for all it sent.
        if (heldBytes(connection.reader).empty()) {
            const std::error_code ec = co_await fillReader(connection.reader);
            if (ec) co_return ended(HeadStatus::failed);
        }
        const std::size_t held = heldBytes(connection.reader).size();
        LineRead part = co_await readLine(connection.reader, std::min(limit - text.size(), held));
        if (part.ec) co_return ended(HeadStatus::failed);
        text += part.line;
        if (!holdMore(*slot, part.line.size())) co_return refused();
        if (!part.complete) continue;
        if (until == Until::firstLine || isBlankLine(std::string_view(text).substr(lineStart)))
            co_return ended(HeadStatus::complete, std::move(text));
        lineStart = text.size();
    }
}

// However the read ends (whole, refused, failed), the share goes back now,
// not when the connection is gone: a refused one is still answered, and
// its bytes must not count against its address meanwhile.
Task<CappedRead> readWithinCaps(Connection& connection, AddressLimits& limits, std::size_t limit, Until until)
{
    CappedRead read = co_await readWithinSlot(connection, limits, limit, until);
    endOpening(connection);
    co_return read;
}

}  // namespace

bool takeOpeningShare(Connection& connection, Gateway& gateway, std::chrono::milliseconds whole)
{
    if (!takeUnfinished(gateway.limits, connection.addressKey, connection.opening)) return false;
    connection.openingDeadline.emplace(connection.stream, whole);
    return true;
}

void endOpening(Connection& connection)
{
    releaseUnfinished(connection.opening);
    connection.openingDeadline.reset();
}

Task<bool> awaitFirstByte(Connection& connection, const Gateway& gateway)
{
    Deadline deadline(connection.stream, gateway.config.firstByteTime);
    const std::error_code ec = co_await awaitReadable(connection.stream);
    co_return !ec;
}

Task<CappedRead> readHeadWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit)
{
    return readWithinCaps(connection, gateway.limits, limit, Until::emptyLine);
}

Task<CappedRead> readFirstLineWithinCaps(Connection& connection, Gateway& gateway, std::size_t limit)
{
    return readWithinCaps(connection, gateway.limits, limit, Until::firstLine);
}

Task<std::optional<HeadRead>> readPageHead(Connection& connection, Gateway& gateway, std::size_t limit)
{
    CappedRead head;
    if (takeOpeningShare(connection, gateway, gateway.config.pageTime) && co_await awaitFirstByte(connection, gateway))
        head = co_await readHeadWithinCaps(connection, gateway, limit);
    else
        head.read.status = HeadStatus::failed;
    if (head.overCap || head.read.status == HeadStatus::failed) {
        closeStream(connection.stream);
        co_return std::nullopt;
    }
    co_return std::move(head.read);
}

}  // namespace tunnel
