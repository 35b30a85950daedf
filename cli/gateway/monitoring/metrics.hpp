// What the gateway counts for its admin listener's /metrics: every counter
// is an atomic with relaxed order, so connections on any thread may count
// without a lock, and the reader sees each value as it was at some moment
// (the values need not agree with each other to the byte).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tunnel {

using Counter = std::atomic<std::uint64_t>;
using Gauge = std::atomic<std::int64_t>;

// The connections by what they are, for tarvelune_gateway_connections_open.
enum class ConnectionKind : std::size_t { control, data, publicHttp, publicHttps, approvalPage, admin, peer };
inline constexpr std::size_t connectionKinds = 7;

// The label values of tarvelune_gateway_connections_open, in
// ConnectionKind's order; the drain's log names the kinds by them too.
inline constexpr std::array<std::string_view, connectionKinds> connectionKindNames{
    "control", "data", "public", "https", "approval_page", "admin", "peer"};

// The statuses of the gateway's own answers (http_reply.cpp's phrases);
// any other is counted under the last place.
inline constexpr std::array<int, 16> answerStatuses{200, 308, 400, 403, 404, 405, 409, 410,
                                                    411, 413, 421, 429, 431, 502, 503, 508};

// The calls a node of a fleet makes to its name store, by kind, for
// tarvelune_gateway_store_calls_total: a request for a tunnel should make
// none once the node knows where the tunnel is.
enum class StoreCall : std::size_t { grant, renew, revoke, create, remove, lookup, announce };
inline constexpr std::size_t storeCallKinds = 7;

struct Metrics {
    std::array<Gauge, connectionKinds> connectionsOpen{};
    Counter requestsRelayed{0};
    Counter bytesToTunnels{0};   // the visitors' requests (and upgraded streams) to the tunnel clients
    Counter bytesToVisitors{0};  // the tunnel clients' answers back
    std::array<Counter, answerStatuses.size() + 1> answers{};
    Counter lockouts{0};
    Counter tlsHandshakes{0};
    Counter tlsHandshakeFailures{0};
    Counter certificateReloads{0};
    Counter certificateReloadFailures{0};
    Gauge certificateNotAfter{0};  // Unix seconds; 0 without https
    std::array<Counter, storeCallKinds> storeCalls{};
};

inline void add(Counter& counter, std::uint64_t amount = 1) { counter.fetch_add(amount, std::memory_order_relaxed); }

inline std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// Counts an answer of the gateway's own by its status line.
void countAnswer(Metrics& metrics, std::string_view response);

// A connection's place in the count of its kind: taken once its kind is
// known, moved when it turns out to be another, given back when it goes.
struct KindSlot {
    KindSlot() = default;
    KindSlot(const KindSlot&) = delete;
    KindSlot& operator=(const KindSlot&) = delete;
    ~KindSlot() { release(); }

    void take(Metrics& metrics, ConnectionKind kind)
    {
        release();
        gauge = &metrics.connectionsOpen[static_cast<std::size_t>(kind)];
        gauge->fetch_add(1, std::memory_order_relaxed);
    }
    void release()
    {
        if (gauge) gauge->fetch_sub(1, std::memory_order_relaxed);
        gauge = nullptr;
    }

    Gauge* gauge = nullptr;
};

}  // namespace tunnel
