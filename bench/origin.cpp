// bench-origin: the local web server of the benchmark, small and fast so
// that the tunnel, not the server, is what gets measured.
//
//   GET /bytes/N   answers with N filler bytes
//   POST /upload   consumes the request body and answers with its length
//   GET /small     a short answer
//
// and for bench/soak:
//
//   GET /pattern/N/SEED  answers with N bytes of the seeded soak pattern
//   POST /digest         answers with the body's length and digest
//   GET /half/N          promises N bytes, sends half, then resets the
//                        connection
//   GET /cut/N           promises N bytes, sends half, then closes
//
// SIGUSR1 closes the listening sockets while the open connections go on
// being served; SIGUSR2 listens again on the same ports.
//
// Connections are kept alive unless the request asks to close them.
#include <asio/ip/v6_only.hpp>
#include <asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "http.hpp"
#include "io.hpp"
#include "soak_io.hpp"
#include "shared/options.hpp"
#include "shared/output.hpp"

namespace {

using namespace bench;
using tunnel::useTuple;

using Acceptor = asio::ip::tcp::acceptor;

constexpr std::string_view smallBody = "Hello from the bench origin.\n";

std::string responseHead(std::string_view status, std::uint64_t length, bool close)
{
    std::string head = "HTTP/1.1 ";
    head += status;
    head += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

Task<std::error_code> writeText(Socket& socket, std::string text)
{
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), useTuple);
    co_return ec;
}

// "/pattern/N/SEED": the size and the seed.
bool patternTarget(std::string_view target, std::uint64_t& size, std::uint64_t& seed)
{
    target.remove_prefix(std::string_view("/pattern/").size());
    const auto slash = target.find('/');
    if (slash == std::string_view::npos) return false;
    auto n = parseCount(target.substr(0, slash));
    auto s = parseCount(target.substr(slash + 1));
    if (!n || !s) return false;
    size = *n;
    seed = *s;
    return true;
}

// Half of a promised body, then the end of the connection: a reset with
// `reset`, else a plain close. Either way the connection is done.
Task<std::error_code> breakOff(Socket& socket, std::string_view sizeText, bool reset, bool close)
{
    auto count = parseCount(sizeText);
    if (!count) co_return co_await writeText(socket, responseHead("400 Bad Request", 0, close));
    if (auto ec = co_await writeText(socket, responseHead("200 OK", *count, close))) co_return ec;
    if (auto ec = co_await writePattern(socket, 0, *count / 2)) co_return ec;
    std::error_code ignored;
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    co_return asio::error::connection_aborted;
}

// The soak's requests; nothing when the request is not one of them.
Task<std::optional<std::error_code>> answerSoak(Socket& socket, std::string_view head, std::string& buffered,
                                                bool close)
{
    const std::string_view method = startField(head, 0);
    const std::string_view target = startField(head, 1);
    if (method == "GET" && target.starts_with("/pattern/")) {
        std::uint64_t size = 0, seed = 0;
        if (!patternTarget(target, size, seed))
            co_return co_await writeText(socket, responseHead("400 Bad Request", 0, close));
        if (auto ec = co_await writeText(socket, responseHead("200 OK", size, close))) co_return ec;
        co_return co_await writePattern(socket, seed, size);
    }
    if (method == "POST" && target == "/digest") {
        const std::uint64_t length = contentLength(head).value_or(0);
        Digest digest;
        if (auto ec = co_await digestBody(socket, buffered, length, digest)) co_return ec;
        const std::string body = std::to_string(length) + " " + hex64(digest.value) + "\n";
        co_return co_await writeText(socket, responseHead("200 OK", body.size(), close) + body);
    }
    if (method == "GET" && target.starts_with("/half/"))
        co_return co_await breakOff(socket, target.substr(6), true, close);
    if (method == "GET" && target.starts_with("/cut/"))
        co_return co_await breakOff(socket, target.substr(5), false, close);
    co_return std::nullopt;
}

// Answers one request whose head has been read; the body, if any, is
// still in `buffered` and the socket.
Task<std::error_code> answer(Socket& socket, std::string_view head, std::string& buffered, bool close)
{
    if (auto done = co_await answerSoak(socket, head, buffered, close)) co_return *done;
    const std::string_view method = startField(head, 0);
    const std::string_view target = startField(head, 1);
    if (method == "GET" && target.starts_with("/bytes/")) {
        auto count = parseCount(target.substr(7));
        if (!count) co_return co_await writeText(socket, responseHead("400 Bad Request", 0, close));
        if (auto ec = co_await writeText(socket, responseHead("200 OK", *count, close))) co_return ec;
        co_return co_await writeFiller(socket, *count);
    }
    const std::uint64_t bodyLength = contentLength(head).value_or(0);
    std::string ignored;
    if (auto ec = co_await readBody(socket, buffered, bodyLength, ignored)) co_return ec;
    if (method == "POST" && target == "/upload") {
        const std::string body = std::to_string(bodyLength) + "\n";
        co_return co_await writeText(socket, responseHead("200 OK", body.size(), close) + body);
    }
    if (method == "GET" && target == "/small")
        co_return co_await writeText(socket, responseHead("200 OK", smallBody.size(), close) + std::string(smallBody));
    co_return co_await writeText(socket, responseHead("404 Not Found", 0, close));
}

Task<void> serveConnection(Socket socket)
{
    prepare(socket);
    std::string buffered;
    for (;;) {
        std::size_t length = 0;
        if (co_await readHead(socket, buffered, length)) break;
        const std::string head = buffered.substr(0, length);
        buffered.erase(0, length);
        const bool close = closesAfter(head);
        if (co_await answer(socket, head, buffered, close) || close) break;
        if (buffered.empty()) std::string().swap(buffered);
    }
    std::error_code ignored;
    socket.close(ignored);
}

Task<void> acceptLoop(Acceptor& acceptor)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, say: pause rather than spin.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(useTuple);
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket)), asio::detached);
    }
}

std::error_code listenOn(Acceptor& acceptor, const Endpoint& endpoint)
{
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(Acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

// SIGUSR1: the server goes away for new connections; SIGUSR2: it is back.
// Each change is announced on standard output once it has happened.
void toggleListening(asio::signal_set& signals, std::vector<Acceptor>& acceptors,
                     const std::vector<Endpoint>& endpoints)
{
    signals.async_wait([&](std::error_code ec, int signal) {
        if (ec) return;
        std::error_code ignored;
        if (signal == SIGUSR1) {
            for (auto& acceptor : acceptors) acceptor.close(ignored);
            tunnel::printOut("bench-origin stopped listening\n");
        } else {
            for (std::size_t i = 0; i < acceptors.size(); ++i) {
                if (acceptors[i].is_open()) continue;
                if (auto failed = listenOn(acceptors[i], endpoints[i])) {
                    tunnel::printErr("bench-origin: cannot listen again: " + failed.message() + "\n");
                    continue;
                }
                asio::co_spawn(signals.get_executor(), acceptLoop(acceptors[i]), asio::detached);
            }
            tunnel::printOut("bench-origin listening again\n");
        }
        toggleListening(signals, acceptors, endpoints);
    });
}

std::vector<tunnel::OptionDefinition> originOptions()
{
    return {
        {"listen", "127.0.0.1,::1", "Comma-separated numeric addresses; an IPv6 one that is missing is skipped"},
        {"port", "0", "Port to listen on (0 picks a free port)"},
    };
}

std::vector<std::string> splitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = tunnel::parseOptions(argc > 0 ? argv[0] : "bench-origin", args, originOptions());
    for (const auto& piece : options.errorWrites) tunnel::printErr(piece);
    if (options.exitStatus) return *options.exitStatus;
    const auto port = parseCount(options.values["port"]);
    if (!port || *port > 65535) {
        tunnel::printErr("bench-origin: -port wants a port number\n");
        return 2;
    }

    asio::io_context io(1);
    std::vector<Acceptor> acceptors;
    std::vector<Endpoint> endpoints;
    unsigned short bound = static_cast<unsigned short>(*port);
    for (const auto& address : splitCommas(options.values["listen"])) {
        Endpoint endpoint;
        if (!parseEndpoint(address.find(':') == std::string::npos ? address + ":" + std::to_string(bound)
                                                                   : "[" + address + "]:" + std::to_string(bound),
                           endpoint)) {
            tunnel::printErr("bench-origin: not a numeric address: " + address + "\n");
            return 2;
        }
        Acceptor acceptor(io);
        std::error_code ec = listenOn(acceptor, endpoint);
        if (ec && endpoint.address().is_v6() &&
            (ec == std::errc::address_not_available || ec == std::errc::address_family_not_supported))
            continue;
        if (ec) {
            tunnel::printErr("bench-origin: cannot listen on " + address + ": " + ec.message() + "\n");
            return 1;
        }
        bound = acceptor.local_endpoint(ec).port();
        endpoints.push_back(acceptor.local_endpoint(ec));
        acceptors.push_back(std::move(acceptor));
    }
    for (auto& acceptor : acceptors) asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
    tunnel::printOut("bench-origin listening on port " + std::to_string(bound) + "\n");
    asio::signal_set signals(io, SIGUSR1, SIGUSR2);
    toggleListening(signals, acceptors, endpoints);
    io.run();
    return 0;
}
