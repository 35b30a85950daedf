#include "gateway/approval/tokens_reload.hpp"

#include <csignal>
#include <cstdint>
#include <memory>
#include <thread>

#include <asio/signal_set.hpp>

#include "gateway/approval/tokens_file.hpp"
#include "shared/output.hpp"

namespace tunnel {

namespace {

// Reloads run on helper threads; a slow one never replaces what a later
// one installed. On the loop's thread only.
struct ReloadOrder {
    std::uint64_t started = 0;
    std::uint64_t installed = 0;
};

// The tokens in use first, then the tunnels that came with a token no
// longer among them end, in one step of the names: a registration that
// checked its token against the old set goes online either before that
// step (and is ended by it) or after the set changed (and is refused).
Task<void> install(Gateway& gateway, std::shared_ptr<ReloadOrder> order, std::uint64_t reload, TokensFile file)
{
    const std::string& path = gateway.config.tokensFile;
    if (!file.problem.empty()) {
        logLine("Reloading the tokens file " + path + " failed, the tokens in use stay: " + file.problem);
        co_return;
    }
    if (reload < order->installed) co_return;
    order->installed = reload;
    const std::size_t count = file.tokens.size();
    Tokens tokens = gateway.config.tokensBesideFile;
    for (auto& token : file.tokens) tokens.push_back(std::move(token));
    useTokens(gateway.tokens, std::move(tokens));
    logLine("Reloaded the tokens file " + path + ": " + std::to_string(count) + (count == 1 ? " token" : " tokens"));
    co_await endRevokedTunnels(gateway.names, gateway.tokens);
}

// Reading the file blocks, so it happens on a thread of its own; the
// result comes back to the loop's thread.
void startReload(asio::io_context& io, Gateway& gateway, const std::shared_ptr<ReloadOrder>& order)
{
    const std::uint64_t reload = ++order->started;
    std::thread([&io, &gateway, order, reload, path = gateway.config.tokensFile] {
        TokensFile file = readTokensFile(path);
        asio::post(io, [&io, &gateway, order, reload, file = std::move(file)]() mutable {
            asio::co_spawn(io, install(gateway, order, reload, std::move(file)), asio::detached);
        });
    }).detach();
}

Task<void> hangUpLoop(asio::io_context& io, Gateway& gateway, std::unique_ptr<asio::signal_set> hangUp)
{
    auto order = std::make_shared<ReloadOrder>();
    for (;;) {
        auto [ec, signal] = co_await hangUp->async_wait(useTuple);
        if (ec) co_return;
        startReload(io, gateway, order);
    }
}

}  // namespace

void reloadTokensOnHangUp(asio::io_context& io, Gateway& gateway)
{
    if (gateway.config.tokensFile.empty()) return;
    // Registered now, not when the loop first runs the task: a SIGHUP in
    // between would end the process.
    auto hangUp = std::make_unique<asio::signal_set>(io, SIGHUP);
    asio::co_spawn(io, hangUpLoop(io, gateway, std::move(hangUp)), asio::detached);
}

}  // namespace tunnel
