#include "gateway/fleet/etcd_link.hpp"

#include <algorithm>

#include "gateway/fleet/http_answer.hpp"

namespace tunnel {

using Clock = std::chrono::steady_clock;

// A caller waiting for its turn; `given` tells a turn handed over from a
// timer that ran out at the same moment.
struct EtcdTurn {
    explicit EtcdTurn(const asio::any_io_executor& loop, Clock::time_point deadline) : timer(loop, deadline) {}
    asio::steady_timer timer;
    bool given = false;
};

namespace {

// Calls go one at a time over the one connection, in the order they came;
// false when the deadline passed first.
Task<bool> takeTurn(EtcdLink& link, std::shared_ptr<EtcdTurn> turn)
{
    if (!link.busy) {
        link.busy = true;
        co_return true;
    }
    link.waiting.push_back(turn);
    co_await turn->timer.async_wait(useTuple);
    if (turn->given) co_return true;
    std::erase(link.waiting, turn);
    co_return false;
}

void passTurn(EtcdLink& link)
{
    if (link.waiting.empty()) {
        link.busy = false;
        return;
    }
    std::shared_ptr<EtcdTurn> next = link.waiting.front();
    link.waiting.pop_front();
    next->given = true;
    next->timer.cancel();
}

void dropConnection(EtcdLink& link)
{
    std::error_code ignored;
    link.socket.close(ignored);
    link.unread.clear();
    link.current = (link.current + 1) % link.endpoints.size();
}

// The call's deadline closes the connection, which ends whatever waits on
// it; a deadline left over from an earlier call touches nothing.
void armDeadline(EtcdLink& link, asio::steady_timer& timer)
{
    timer.async_wait([&link, call = link.calls](std::error_code ec) {
        if (ec || link.calls != call) return;
        std::error_code ignored;
        link.socket.close(ignored);
    });
}

std::string requestText(const EtcdEndpoint& endpoint, const std::string& path, const std::string& json)
{
    const bool v6 = endpoint.address.find(':') != std::string::npos;
    const std::string host = (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" + std::to_string(endpoint.port);
    return "POST " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
}

Task<bool> connectCurrent(EtcdLink& link)
{
    if (link.socket.is_open()) co_return true;
    const EtcdEndpoint& endpoint = link.endpoints[link.current];
    std::error_code ec;
    const auto address = asio::ip::make_address(endpoint.address, ec);
    if (ec) co_return false;
    const Endpoint where(address, endpoint.port);
    auto [connectError] = co_await link.socket.async_connect(where, useTuple);
    if (connectError) co_return false;
    link.socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return true;
}

// Reads until a whole answer is in; nothing when the connection fails
// first.
Task<std::optional<HttpAnswer>> readAnswer(EtcdLink& link)
{
    for (;;) {
        if (auto answer = takeHttpAnswer(link.unread)) co_return answer;
        if (link.unread.size() > maxHttpAnswer) co_return std::nullopt;
        char chunk[8192];
        auto [ec, n] = co_await link.socket.async_read_some(asio::buffer(chunk), useTuple);
        if (ec) co_return std::nullopt;
        link.unread.append(chunk, n);
    }
}

Task<std::optional<HttpAnswer>> tryOnce(EtcdLink& link, const std::string& path, const std::string& json)
{
    const bool connected = co_await connectCurrent(link);
    if (!connected) co_return std::nullopt;
    const std::string request = requestText(link.endpoints[link.current], path, json);
    auto [ec, written] = co_await asio::async_write(link.socket, asio::buffer(request), useTuple);
    if (ec) co_return std::nullopt;
    co_return co_await readAnswer(link);
}

// Each endpoint once, and one more try for a kept-alive connection that
// its server closed meanwhile. Every call may be repeated: the calls
// built on this one are written so that a repeat does no harm.
Task<EtcdReply> callOnLoop(EtcdLink& link, std::string path, std::string json, std::chrono::milliseconds limit)
{
    EtcdReply reply;
    const Clock::time_point deadline = Clock::now() + limit;
    auto turn = std::make_shared<EtcdTurn>(link.loop, deadline);
    const bool ours = co_await takeTurn(link, turn);
    if (!ours) co_return reply;
    ++link.calls;
    asio::steady_timer timer(link.loop, deadline);
    armDeadline(link, timer);
    for (std::size_t tries = 0; tries <= link.endpoints.size() && Clock::now() < deadline; ++tries) {
        std::optional<HttpAnswer> answer = co_await tryOnce(link, path, json);
        if (!answer) {
            dropConnection(link);
            continue;
        }
        if (answer->closeAfter) dropConnection(link);
        reply.answered = true;
        reply.status = answer->status;
        reply.body = std::move(answer->body);
        break;
    }
    ++link.calls;
    timer.cancel();
    passTurn(link);
    co_return reply;
}

}  // namespace

Task<EtcdReply> postJson(EtcdLink& link, std::string path, std::string json, std::chrono::milliseconds limit)
{
    auto [error, reply] =
        co_await asio::co_spawn(link.loop, callOnLoop(link, std::move(path), std::move(json), limit), useTuple);
    if (error) co_return EtcdReply();
    co_return reply;
}

}  // namespace tunnel
