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

enum : int { gatewayToLocal = 0, localToGateway = 1 };

void closeQuietly(Socket& socket)
{
    std::error_code ignored;
    socket.close(ignored);
}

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
// line readers and the copy tasks' result queue.
struct Bridge {
    Socket data;
    Socket local;
    LineReader dataReader{&data};
    LineReader localReader{&local};
    CopyResults results;
    int running = 0;
};

void startCopy(Bridge& bridge, LineReader& from, Socket& to, bool halfClose, int task)
{
    ++bridge.running;
    asio::co_spawn(bridge.results.get_executor(), copyTask(from, to, halfClose, bridge.results, task), asio::detached);
}

// Closes both connections, data connection first, and waits for the copy
// tasks still running: their frames refer to this bridge.
Task<void> endBridge(Bridge& bridge)
{
    closeQuietly(bridge.data);
    closeQuietly(bridge.local);
    while (bridge.running > 0) {
        co_await bridge.results.async_receive(useTuple);
        --bridge.running;
    }
}

// Waits for the end of the relay. A public side that finished sending
// cleanly has already been passed on as a half-close; the response still
// flows until the local side ends or something fails.
Task<void> awaitRelayEnd(Bridge& bridge)
{
    for (;;) {
        auto [ec, end] = co_await bridge.results.async_receive(useTuple);
        --bridge.running;
        if (!(end.task == gatewayToLocal && endedCleanly(end))) co_return;
        if (bridge.running == 0) co_return;
    }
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

Task<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress, std::string connectionId)
{
    auto ex = co_await asio::this_coro::executor;
    Dialed local = co_await connectTo(localAddress);
    if (!local.error.empty()) {
        logLine("Failed to connect to local server " + localAddress + ": " + local.error + "\n");
        co_return;
    }
    Dialed data = co_await connectTo(std::move(gatewayAddress));
    if (!data.error.empty()) {
        logLine("Failed to connect to gateway data socket: " + data.error + "\n");
        closeQuietly(local.socket);
        co_return;
    }
    Bridge bridge{std::move(data.socket), std::move(local.socket), {}, {}, CopyResults(ex, 2)};
    bridge.dataReader.socket = &bridge.data;
    bridge.localReader.socket = &bridge.local;

    co_await asio::async_write(bridge.data, asio::buffer(buildDataLine(connectionId)), useTuple);
    std::string().swap(connectionId);

    RequestFields fields;
    {
        LineRead request = co_await readLine(bridge.dataReader, firstLineLimit);
        if (request.ec) co_return co_await endBridge(bridge);
        fields = requestFields(request.line);
        auto [ec, n] = co_await asio::async_write(bridge.local, asio::buffer(request.line), useTuple);
        if (ec) co_return co_await endBridge(bridge);
    }
    startCopy(bridge, bridge.dataReader, bridge.local, true, gatewayToLocal);

    {
        LineRead status = co_await readLine(bridge.localReader, firstLineLimit);
        if (status.ec) co_return co_await endBridge(bridge);
        printRequestRow(fields.method, fields.path, statusText(status.line));
        fields = {};
        auto [ec, n] = co_await asio::async_write(bridge.data, asio::buffer(status.line), useTuple);
        if (ec) co_return co_await endBridge(bridge);
    }
    startCopy(bridge, bridge.localReader, bridge.data, false, localToGateway);

    co_await awaitRelayEnd(bridge);
    co_await endBridge(bridge);
}

}  // namespace tunnel
