// The certificate in use and its renewal without a restart: on SIGHUP the
// files are read again. New handshakes take the new context; connections
// already open keep the one they started with (each holds it). Files that
// do not load leave the context in use as it is, and the log says why,
// once per reload; a certificate that ends soon is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/streams/tls_context.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// Reloads and the expiry checks run on the first loop; handshakes on every
// loop take the context in use, which alone is shared, under its lock.
struct TlsState {
    TlsFiles files;
    std::string domain;
    mutable std::mutex contextMutex;
    std::shared_ptr<TlsContext> context;  // for the next handshake, under contextMutex
    UtcSeconds notAfter{};                // the end of its certificate
    // Reloads run on helper threads; a slow one never replaces what a
    // later one installed.
    std::uint64_t reloadsStarted = 0;
    std::uint64_t reloadInstalled = 0;
    std::chrono::milliseconds firstReloadHold{};  // Config::firstReloadHold
};

// The context for the next handshake, on any loop.
std::shared_ptr<TlsContext> contextInUse(const TlsState& state);
void useContext(TlsState& state, std::shared_ptr<TlsContext> context);

// Listens for SIGHUP for as long as the loop runs. `state` must outlive it.
void reloadOnHangUp(asio::io_context& io, TlsState& state);

}  // namespace tunnel
