#include "gateway/routing/answer_side.hpp"

#include "gateway/http/http_head.hpp"
#include "gateway/http/set_cookie.hpp"
#include "gateway/routing/framed_copy.hpp"

namespace tunnel {

namespace {

struct AnswerHeadRead {
    std::error_code ec;
    std::string text;
};

AnswerHeadRead headFailed(std::error_code ec)
{
    AnswerHeadRead read;
    read.ec = ec;
    return read;
}

AnswerHeadRead headRead(std::string text)
{
    AnswerHeadRead read;
    read.text = std::move(text);
    return read;
}

std::error_code badFraming() { return std::make_error_code(std::errc::protocol_error); }

// Most heads come whole in one read; a longer one is read line by line
// up to answerHeadLimit.
Task<AnswerHeadRead> readAnswerHead(LineReader& from)
{
    if (heldBytes(from).empty()) {
        const std::error_code ec = co_await fillReader(from);
        if (ec) co_return headFailed(ec);
    }
    if (auto whole = takeWholeHead(from, answerHeadLimit)) co_return headRead(std::move(*whole));
    std::string text;
    for (;;) {
        LineRead line = co_await readLine(from, answerHeadLimit - text.size());
        if (line.ec) co_return headFailed(line.ec);
        if (!line.complete) co_return headFailed(badFraming());
        text += line.line;
        if (isBlankLine(line.line)) co_return headRead(std::move(text));
        if (text.size() >= answerHeadLimit) co_return headFailed(badFraming());
    }
}

void wake(asio::steady_timer& timer) { timer.cancel(); }

void payAnswer(BridgeExchange& exchange)
{
    if (++exchange.firstOwed < exchange.owed.size()) return;
    exchange.owed.clear();
    exchange.firstOwed = 0;
}

// One owed answer, interim answers first; the answer is no longer owed
// once its body has ended. A 100 Continue is the visitor's once: after
// it, the request no longer waits for one.
Task<std::error_code> forwardAnswer(LineReader& from, Stream& to, BridgeExchange& exchange, RelayWatch& watch,
                                    std::chrono::milliseconds limit, const ByteTallies& tallies)
{
    AnswerFor asked = exchange.owed[exchange.firstOwed];
    for (;;) {
        AnswerHeadRead read = co_await readAnswerHead(from);
        if (read.ec == badFraming()) exchange.badAnswer = true;
        if (read.ec) co_return read.ec;
        const auto head = parseAnswerHead(read.text);
        const auto framing = head ? answerFraming(*head, asked) : std::nullopt;
        if (!framing) {
            exchange.badAnswer = true;
            co_return badFraming();
        }
        if (framing->kind == AnswerKind::dropped) continue;
        if (head->status == 100) asked.expectsContinue = false;
        const auto rebuilt = headForVisitor(read.text, *head, exchange.tunnelName, exchange.domain);
        const std::string_view shown = rebuilt ? *rebuilt : read.text;
        if (framing->kind == AnswerKind::switched) exchange.switching = Switch::agreed;
        else if (framing->kind == AnswerKind::final && exchange.switching == Switch::asked)
            exchange.switching = Switch::refused;
        wake(exchange.requestWake);
        const FramedEnd end = co_await copyFramed(from, to, shown, framing->body, watch, Way::answer, limit, tallies);
        if (end.ec || framing->kind == AnswerKind::switched) co_return end.ec;
        if (framing->kind == AnswerKind::interim) continue;
        exchange.endedByClose = end.closed || framing->last;
        payAnswer(exchange);
        co_return std::error_code();
    }
}

}  // namespace

void oweAnswer(BridgeExchange& exchange, AnswerFor asked) { exchange.owed.push_back(asked); }

bool nothingOwed(const BridgeExchange& exchange) { return exchange.firstOwed == exchange.owed.size(); }

Task<void> forwardAnswers(LineReader& from, Stream& to, BridgeExchange& exchange, RelayWatch& watch,
                          std::chrono::milliseconds limit, const ByteTallies& tallies, CopyResults& results, int task)
{
    std::error_code ec;
    for (;;) {
        // With nothing owed the tunnel has nothing to say: bytes it sends
        // unasked go nowhere (each request is owed before it is sent, so
        // no answer comes first), and its close ends the bridge. The
        // request side cancels this wait when it ends.
        while (nothingOwed(exchange) && !exchange.requestsEnded) {
            consumeHeld(from, heldBytes(from).size());
            const std::error_code waited = co_await fillReader(from);
            if (waited && waited != asio::error::operation_aborted) break;
        }
        if (nothingOwed(exchange)) {
            ec = asio::error::eof;
            break;
        }
        if ((ec = co_await forwardAnswer(from, to, exchange, watch, limit, tallies))) break;
        if (exchange.switching == Switch::agreed) {
            watch.handedOver = true;
            CopyTask copy;
            copy.clock = &watch.clock;
            copy.writeLimit = limit;
            copy.tallies = tallies;
            ec = co_await copyStream(from, to, false, copy);
            break;
        }
        if (exchange.endedByClose) {
            ec = asio::error::eof;
            break;
        }
    }
    exchange.answersEnded = true;
    wake(exchange.requestWake);
    putResult(results, CopyEnd{ec, task});
}

}  // namespace tunnel
