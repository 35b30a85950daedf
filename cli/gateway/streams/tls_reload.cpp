#include "gateway/streams/tls_reload.hpp"

#include <csignal>
#include <ctime>
#include <thread>

#include <asio/signal_set.hpp>

#include "gateway/streams/tls_dates.hpp"
#include "shared/output.hpp"

namespace tunnel {

namespace {

void install(TlsState& state, std::uint64_t reload, TlsLoad load)
{
    if (!load.context) {
        logLine("Reloading the TLS certificate failed, the one in use stays: " + load.problem);
        return;
    }
    if (reload < state.reloadInstalled) {
        logLine("An earlier reload of the TLS certificate finished after a later one and is dropped");
        return;
    }
    state.reloadInstalled = reload;
    useContext(state, std::move(load.context));
    state.notAfter = load.notAfter;
    // One write: a line another loop logs cannot come between the reload
    // and the warning it leads to.
    const std::time_t now = std::time(nullptr);
    std::string text =
        logText(now, "Reloaded the TLS certificate " + state.files.certificate + " and key " + state.files.key);
    if (auto warning = expiryWarning(state.files.certificate, state.notAfter, utcNow())) text += logText(now, *warning);
    printErr(text);
}

// Reading files blocks, so it happens on a thread of its own; the result
// comes back to the loop's thread.
void startReload(asio::io_context& io, TlsState& state)
{
    const std::uint64_t reload = ++state.reloadsStarted;
    // Zero but in tests, which have the first reload finish last.
    const auto hold = reload == 1 ? state.firstReloadHold : std::chrono::milliseconds::zero();
    std::thread([&io, &state, reload, hold, files = state.files, domain = state.domain] {
        TlsLoad load = loadTlsContext(files, domain, utcNow());
        std::this_thread::sleep_for(hold);
        asio::post(io, [&state, reload, load = std::move(load)]() mutable { install(state, reload, std::move(load)); });
    }).detach();
}

Task<void> hangUpLoop(asio::io_context& io, TlsState& state, std::unique_ptr<asio::signal_set> hangUp)
{
    for (;;) {
        auto [ec, signal] = co_await hangUp->async_wait(useTuple);
        if (ec) co_return;
        startReload(io, state);
    }
}

}  // namespace

std::shared_ptr<TlsContext> contextInUse(const TlsState& state)
{
    std::lock_guard lock(state.contextMutex);
    return state.context;
}

void useContext(TlsState& state, std::shared_ptr<TlsContext> context)
{
    std::lock_guard lock(state.contextMutex);
    state.context = std::move(context);
}

void reloadOnHangUp(asio::io_context& io, TlsState& state)
{
    // Registered now, not when the loop first runs the task: a SIGHUP in
    // between would end the process.
    auto hangUp = std::make_unique<asio::signal_set>(io, SIGHUP);
    asio::co_spawn(io, hangUpLoop(io, state, std::move(hangUp)), asio::detached);
}

}  // namespace tunnel
