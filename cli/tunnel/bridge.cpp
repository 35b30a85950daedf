#include "tunnel/bridge.hpp"

#include "shared/connect.hpp"
#include "shared/line_reader.hpp"
#include "shared/output.hpp"
#include "shared/relay.hpp"
#include "shared/trim.hpp"
#include "tunnel/dashboard.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

// The request's copy task, as it reports to the result queue.
constexpr int gatewayToLocal = 0;


// Splits at every single space; consecutive spaces give empty fields.
template <class Visit>
void forEachField(std::string_view line, Visit visit)
{
    for (;;) {
        const auto space = line.find(' ');
        visit(line.substr(0, space));
        if (space == std::string_view::npos) return;
        line.remove_prefix(space + 1);
    }
}

// The part of a bridge that lives while bytes flow: the connections, their
// line readers, the queue where both directions report their end, and the
// request's fields until the row is printed.
struct Bridge {
    explicit Bridge(const asio::any_io_executor& ex) : data(ex), local(ex), results(ex) {}
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    Stream data;
    Stream local;
    LineReader dataReader{&data};
    LineReader localReader{&local};
    CopyResults results;
    RequestFields fields;
};

// Reads the status line, prints the row, then passes the line on: the row
// always comes first.
Task<std::error_code> relayStatusLine(Bridge& bridge)
{
    LineRead status = co_await readLine(bridge.localReader, firstLineLimit);
    if (status.ec) co_return status.ec;
    co_await printRequestRow(bridge.fields.method, bridge.fields.path, statusText(status.line));
    bridge.fields = RequestFields{};
    co_return co_await relayLineAndHeld(status.line, bridge.localReader, bridge.data);
}

}  // namespace

RequestFields requestFields(std::string_view requestLine)
{
    RequestFields fields;
    int index = 0;
    std::string_view method, path;
    forEachField(trimmedLine(requestLine), [&](std::string_view field) {
        if (index == 0) method = field;
        if (index == 1) path = field;
        ++index;
    });
    if (index >= 2) {
        fields.method = method;
        fields.path = path;
    }
    return fields;
}

std::string statusText(std::string_view statusLine)
{
    const std::string_view trimmed = trimmedLine(statusLine);
    const auto space = trimmed.find(' ');
    if (space == std::string_view::npos) return "---";
    // Fields 2 to last, joined by single spaces, is exactly the rest after
    // the first space.
    return std::string(trimmed.substr(space + 1));
}

namespace {

// Opens the local connection, then the data connection; logs and returns
// false when either fails (the local one is then closed by the caller).
Task<bool> openConnections(Bridge& bridge, std::string gatewayAddress, std::string localAddress)
{
    Dialed local = co_await connectTo(localAddress);
    if (!local.error.empty()) {
        logLine("Failed to connect to local server " + localAddress + ": " + local.error + "\n");
        co_return false;
    }
    bridge.local.socket = std::move(local.socket);
    Dialed data = co_await connectTo(std::move(gatewayAddress));
    if (!data.error.empty()) {
        logLine("Failed to connect to gateway data socket: " + data.error + "\n");
        co_return false;
    }
    bridge.data.socket = std::move(data.socket);
    co_return true;
}

// Identifies the data connection, passes the request line on and starts
// the request's copy task; false when the request line cannot be relayed.
Task<bool> startRelay(Bridge& bridge, std::string connectionId)
{
    const std::string dataLine = buildDataLine(connectionId);
    co_await writeAll(bridge.data, asio::buffer(dataLine));
    LineRead request = co_await readLine(bridge.dataReader, firstLineLimit);
    if (request.ec) co_return false;
    if (co_await relayLineAndHeld(request.line, bridge.dataReader, bridge.local)) co_return false;
    bridge.fields = requestFields(request.line);
    // The request's copy task closes both connections if it fails, so a
    // bridge waiting on the local server ends at once; a clean end only
    // half-closes the local connection and the response keeps flowing.
    CopyTask copy;
    copy.task = gatewayToLocal;
    copy.closeOnError = true;
    startCopy(bridge.results, bridge.dataReader, bridge.local, true, copy);
    co_return true;
}

}  // namespace

// The bridge task carries the response itself while the request's copy
// runs as a task of its own: the end of the response, or a failure either
// way, ends the bridge. Each setup phase runs in a coroutine of its own, so
// the frames that live as long as the bridge hold little beyond the
// connections.
Task<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress, std::string connectionId)
{
    auto ex = co_await asio::this_coro::executor;
    Bridge bridge(ex);
    bool relaying = co_await openConnections(bridge, std::move(gatewayAddress), std::move(localAddress));
    if (relaying) relaying = co_await startRelay(bridge, std::move(connectionId));
    if (relaying) {
        std::error_code ec = co_await relayStatusLine(bridge);
        if (!ec) co_await copyStream(bridge.localReader, bridge.data, false);
    }
    co_await endRelay(bridge.results, bridge.data, bridge.local);
}

}  // namespace tunnel
