// The answer direction of a bridge between a visitor and a tunnel: each
// answer's head is read and checked, and its body framed, so that a
// tunnel's bytes after its answer never reach a visitor, and the
// connection switches to another protocol only when the tunnel agreed to
// a request that asked for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "gateway/http/request_framing.hpp"
#include "gateway/routing/relay_watch.hpp"
#include "shared/asio_compat.hpp"
#include "shared/line_reader.hpp"
#include "shared/relay.hpp"

namespace tunnel {

// Longest answer head taken from a tunnel.
inline constexpr std::size_t answerHeadLimit = 64 * 1024;

enum class Switch { none, asked, agreed, refused };

// What the two directions of a bridge tell each other. Both run on the
// bridge's executor, one at a time: no lock. With nothing owed, the answer
// side waits on the tunnel's stream (the request side cancels that wait
// when it ends); the request side waits for a switch's verdict on its
// timer, which the answer side cancels.
struct BridgeExchange {
    explicit BridgeExchange(const asio::any_io_executor& ex) : requestWake(ex, std::chrono::steady_clock::time_point::max())
    {
    }

    // One per request sent, in order, from `firstOwed` on; a vector, not a
    // deque, which would allocate its first block for every bridge.
    std::vector<AnswerFor> owed;
    std::size_t firstOwed = 0;
    bool requestsEnded = false;  // no request follows on this bridge
    bool answersEnded = false;   // the answer side has ended
    Switch switching = Switch::none;
    bool endedByClose = false;  // the last answer ran to the tunnel's close, or said it was the last
    bool badAnswer = false;     // an answer the gateway refused before any of it went out
    std::string tunnelName;     // whose cookies the answers set
    std::string domain;
    asio::steady_timer requestWake;  // the request side waits here for a switch's verdict
};

// A request sent: its answer is owed.
void oweAnswer(BridgeExchange& exchange, AnswerFor asked);

bool nothingOwed(const BridgeExchange& exchange);

// Answer after answer, each owed, until no more are owed and no request
// follows (a clean end: asio::error::eof), an answer ran to the close (a
// clean end too), the connection switched and the other protocol ended,
// or a failure. Puts its end in `results` as task `task`.
Task<void> forwardAnswers(LineReader& from, Stream& to, BridgeExchange& exchange, RelayWatch& watch,
                          std::chrono::milliseconds limit, CopyResults& results, int task);

}  // namespace tunnel
