/*
 * Repeats the expiry warning from a detached coroutine that waits a full period before each check,
 * the first included, and compares the stored end date with the current time.
 */
#include "gateway/streams/tls_expiry.hpp"

#include "shared/output.hpp"

namespace tunnel {

namespace {

Task<void> checkLoop(asio::io_context& io, const TlsState& state, std::chrono::milliseconds period)
{
    asio::steady_timer timer(io);
    for (;;) {
        timer.expires_after(period);
        auto [ec] = co_await timer.async_wait(useTuple);
        // A failed or cancelled wait ends the checks for good.
        if (ec) co_return;
        warnIfExpiring(state, utcNow());
    }
}

}  // namespace

void warnIfExpiring(const TlsState& state, UtcSeconds now)
{
    if (auto warning = expiryWarning(state.files.certificate, state.notAfter, now)) logLine(*warning);
}

void checkExpiryEvery(asio::io_context& io, const TlsState& state, std::chrono::milliseconds period)
{
    asio::co_spawn(io, checkLoop(io, state, period), asio::detached);
}

}  // namespace tunnel
