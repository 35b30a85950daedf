#include "gateway/public_relay.hpp"

#include "shared/relay.hpp"

namespace tunnel {

namespace {

enum : int { publicToClient = 0, clientToPublic = 1 };

}  // namespace

Task<void> relayPublic(Connection& publicSide, Connection& clientSide, std::string head)
{
    auto ex = co_await asio::this_coro::executor;
    CopyResults results(ex);
    const std::error_code ec = co_await relayLineAndHeld(head, publicSide.reader, clientSide.socket);
    std::string().swap(head);
    if (!ec) {
        startCopy(results, publicSide.reader, clientSide.socket, true, publicToClient);
        startCopy(results, clientSide.reader, publicSide.socket, false, clientToPublic);
        co_await awaitRelayEnd(results, publicToClient);
    }
    co_await endRelay(results, clientSide.socket, publicSide.socket);
}

}  // namespace tunnel
