#include "gateway/public_relay.hpp"

#include "shared/relay.hpp"

namespace tunnel {

namespace {

enum : int { publicToClient = 0, clientToPublic = 1 };

struct Relay {
    Connection& publicSide;
    Connection& clientSide;
    CopyResults results;
    int running = 0;
};

void closeQuietly(Socket& socket)
{
    std::error_code ignored;
    socket.close(ignored);
}

void startCopy(Relay& relay, LineReader& from, Socket& to, bool halfClose, int task)
{
    ++relay.running;
    asio::co_spawn(relay.results.get_executor(), copyTask(from, to, halfClose, relay.results, task), asio::detached);
}

// Closes both connections and waits for the copy tasks still running:
// they refer to the connections.
Task<void> endRelay(Relay& relay)
{
    closeQuietly(relay.clientSide.socket);
    closeQuietly(relay.publicSide.socket);
    while (relay.running > 0) {
        co_await relay.results.async_receive(useTuple);
        --relay.running;
    }
}

Task<void> awaitRelayEnd(Relay& relay)
{
    for (;;) {
        auto [ec, end] = co_await relay.results.async_receive(useTuple);
        --relay.running;
        if (!(end.task == publicToClient && endedCleanly(end))) co_return;
        if (relay.running == 0) co_return;
    }
}

}  // namespace

Task<void> relayPublic(Connection& publicSide, Connection& clientSide, std::string head)
{
    Relay relay{publicSide, clientSide, CopyResults(co_await asio::this_coro::executor, 2)};
    auto [ec, n] = co_await asio::async_write(clientSide.socket, asio::buffer(head), useTuple);
    std::string().swap(head);
    if (ec) co_return co_await endRelay(relay);
    startCopy(relay, publicSide.reader, clientSide.socket, true, publicToClient);
    startCopy(relay, clientSide.reader, publicSide.socket, false, clientToPublic);
    co_await awaitRelayEnd(relay);
    co_await endRelay(relay);
}

}  // namespace tunnel
