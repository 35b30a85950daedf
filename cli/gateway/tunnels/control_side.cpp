#include "gateway/tunnels/control_side.hpp"

#include <chrono>
#include <ctime>
#include <memory>

#include "gateway/limits/capped_read.hpp"
#include "gateway/routing/names.hpp"
#include "gateway/limits/refusal_log.hpp"
#include "gateway/approval/tokens.hpp"
#include "shared/error_text.hpp"
#include "shared/escape.hpp"
#include "shared/output.hpp"
#include "shared/stream.hpp"
#include "shared/trim.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

// How long a refusal's line may wait for a client that does not read it.
constexpr auto refusalWriteTime = std::chrono::seconds(10);

// How much of an unknown connection id a log line shows.
constexpr std::size_t loggedIdLength = 64;

// The tunnel's one writer: lines from every task go out in order, one
// write at a time. A client that stops reading loses its tunnel once a
// line has waited `limit`.
Task<void> writeControlLines(std::shared_ptr<Tunnel> tunnel, std::chrono::milliseconds limit)
{
    Stream& stream = tunnel->control->stream;
    for (;;) {
        auto [ec, line] = co_await tunnel->out.async_receive(useTuple);
        if (ec) co_return;
        const std::error_code writeError = co_await writeAll(stream, asio::buffer(line.text), limit);
        if (writeError || line.closeAfter) {
            closeStream(stream);
            co_return;
        }
    }
}

// The client never writes after REGISTER; reading only tells when the
// connection ends. Lines are dropped as they come, so input costs nothing.
Task<void> waitUntilClosed(Connection& connection)
{
    for (;;) {
        LineRead line = co_await readLine(connection.reader, controlLineLimit);
        if (line.ec) co_return;
    }
}

// Without a log line: for refusals a stranger can repeat at will.
Task<void> sendRefusal(Connection& connection, const std::string& reason)
{
    const std::string line = "ERROR " + reason + "\n";
    co_await writeAll(connection.stream, asio::buffer(line), refusalWriteTime);
    shutDownSending(connection.stream);
    closeStream(connection.stream);
}

// A refusal anyone can repeat at will: the log quotes only the start of
// the subdomain sent and sums up an address's repeats (refusal_log.hpp).
Task<void> refuse(Gateway& gateway, Connection& connection, const std::string& reason, std::string_view subdomain)
{
    logRefusal(gateway.limits, co_await asio::this_coro::executor, connection.addressKey,
               "Registration refused: " + loggedReason(reason, subdomain));
    co_await sendRefusal(connection, reason);
}

// A wrong token is logged each time: the lockout stops its address after
// a few (LimitCaps::tokenFailures), and each is worth the operator's eye.
Task<void> refuseToken(Connection& connection)
{
    const std::string reason(tokenNotAcceptedText);
    logLine("Registration refused: " + reason);
    co_await sendRefusal(connection, reason);
}

// A registration that nobody approves must not hold its name for as long
// as its client likes.
Task<void> expireApproval(Gateway& gateway, std::shared_ptr<Tunnel> tunnel)
{
    co_await tunnel->expiry.async_wait(useTuple);
    if (tunnel->sessionId.empty()) co_return;  // decided or gone meanwhile
    const std::string limit = durationText(gateway.config.approvalTimeout);
    refusePending(gateway.registry, *tunnel, "ERROR authorization request expired (not approved within " + limit + ")\n",
                  SessionEnd::expired);
    logLine("Tunnel " + tunnel->name + ": approval request expired after " + limit);
}

ApprovalRequest requestFacts(const Gateway& gateway, const Tunnel& tunnel, std::string addressKey)
{
    std::error_code ec;
    const Endpoint peer = tunnel.control->stream.socket.remote_endpoint(ec);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(gateway.config.approvalTimeout);
    const std::time_t now = std::time(nullptr);
    return {ec ? std::string("unknown") : endpointText(peer), std::move(addressKey), now,
            now + static_cast<std::time_t>(seconds.count())};
}

// The verdict on the registration's token; a wrong one (an empty one too)
// counts against its address, and the one that reaches the limit locks
// the address out.
bool checkToken(Gateway& gateway, const RegisterRequest& request, const std::string& key)
{
    const auto& tokens = gateway.config.tokens;
    if (tokens.empty()) return true;
    if (!request.tokenGiven) return false;
    if (tokenAccepted(tokens, request.token)) {
        forgetFailures(gateway.limits, key);
        return true;
    }
    if (countFailure(gateway.limits, key, LimitClock::now())) {
        add(gateway.metrics.lockouts);
        logLine(lockoutLogLine(gateway.limits, key));
    }
    return false;
}

void goOnlineAtOnce(Gateway& gateway, const std::shared_ptr<Tunnel>& tunnel)
{
    queueLine(*tunnel, std::string(successKeyword) + tunnel->name + "\n");
    const std::string why = gateway.config.tokens.empty() ? "no token needed" : "token accepted";
    logLine("Tunnel " + tunnel->name + " online (" + why + ")");
    goOnline(gateway.registry, tunnel);
}

void awaitApproval(Gateway& gateway, const std::shared_ptr<Tunnel>& tunnel, std::string key)
{
    const std::string session =
        openSession(gateway.registry, tunnel, requestFacts(gateway, *tunnel, std::move(key)));
    queueLine(*tunnel, std::string(pendingAuthKeyword) + session + "\n");
    tunnel->expiry.expires_after(gateway.config.approvalTimeout);
    asio::co_spawn(tunnel->expiry.get_executor(), expireApproval(gateway, tunnel), asio::detached);
    logLine("Tunnel " + tunnel->name + " waiting for approval");
}

// Answers at once, or after approval on the web page, then holds the
// tunnel until its client goes away.
Task<void> serveTunnel(std::unique_ptr<Connection> connection, RegisterRequest request, Gateway& gateway)
{
    if (auto reason = refusalReason(request, gateway.registry))
        co_return co_await refuse(gateway, *connection, *reason, request.subdomain);
    const std::string key = connection->addressKey;
    const bool tokenTried = !gateway.config.tokens.empty() && request.tokenGiven;
    if (auto left = lockedOutFor(gateway.limits, key, LimitClock::now()); left && tokenTried)
        co_return co_await sendRefusal(*connection, lockoutText(*left));
    const bool accepted = checkToken(gateway, request, key);
    std::string().swap(request.token);
    // Approval is for registrations without a token: one that brings a
    // wrong token is told so rather than left waiting for an operator.
    if (!accepted && tokenTried) co_return co_await refuseToken(*connection);
    if (!accepted) {
        if (auto reason = waitingRefusal(gateway.registry.waitingCounts, gateway.limits.caps, key))
            co_return co_await refuse(gateway, *connection, *reason, request.subdomain);
    }
    std::string name = request.subdomain == randomSubdomain ? freshName(gateway.registry) : request.subdomain;
    auto tunnel = std::make_shared<Tunnel>(std::move(name), std::move(connection));
    if (auto peer = peerAddress(tunnel->control->stream)) tunnel->clientAddress = peer->to_string();
    asio::co_spawn(tunnel->out.get_executor(), writeControlLines(tunnel, gateway.config.writeTime), asio::detached);
    if (accepted) goOnlineAtOnce(gateway, tunnel);
    else awaitApproval(gateway, tunnel, key);

    co_await waitUntilClosed(*tunnel->control);
    const bool beforeApproval = !tunnel->sessionId.empty();
    removeTunnel(gateway.registry, *tunnel);
    tunnel->out.close();
    closeStream(tunnel->control->stream);
    logLine("Tunnel " + tunnel->name + " disconnected" + (beforeApproval ? " before approval" : ""));
}

void deliverData(std::unique_ptr<Connection> connection, const std::string& id, Gateway& gateway)
{
    auto waiting = takeWaiting(gateway.registry, id);
    if (!waiting) {
        logLine("Closed a data connection with an unknown or used connection id " +
                quoted(std::string_view(id).substr(0, loggedIdLength)));
        closeStream(connection->stream);
        return;
    }
    connection->kind.take(gateway.metrics, ConnectionKind::data);
    waiting->data = std::move(connection);
    waiting->timer.cancel();
}

}  // namespace

std::optional<RegisterRequest> parseRegister(std::string_view trimmed)
{
    const std::string_view bare = trimmedLine(registerKeyword);
    if (trimmed == bare) return RegisterRequest{};
    auto argument = keywordArgument(trimmed, registerKeyword);
    if (!argument) return std::nullopt;
    RegisterRequest request;
    constexpr std::string_view tokenPart = " token=";
    const auto at = argument->find(tokenPart);
    request.subdomain = argument->substr(0, at);
    if (at == std::string_view::npos) return request;
    request.token = argument->substr(at + tokenPart.size());
    request.tokenGiven = true;
    return request;
}

std::optional<std::string> refusalReason(const RegisterRequest& request, const Registry& registry)
{
    if (request.subdomain == randomSubdomain) return std::nullopt;
    if (!isDnsLabel(request.subdomain)) return invalidSubdomainText(request.subdomain);
    if (nameTaken(registry, request.subdomain)) return "subdomain " + quoted(request.subdomain) + " is already in use";
    return std::nullopt;
}

// Counted as a control connection until its first line says it is one
// for data.
Task<void> serveControlPort(std::unique_ptr<Connection> connection, Gateway& gateway)
{
    connection->kind.take(gateway.metrics, ConnectionKind::control);
    if (!takeOpeningShare(*connection, gateway, gateway.config.firstLineTime))
        co_return closeStream(connection->stream);
    CappedRead first;
    if (co_await awaitFirstByte(*connection, gateway))
        first = co_await readFirstLineWithinCaps(*connection, gateway, controlLineLimit);
    if (first.overCap || first.read.status == HeadStatus::failed) co_return closeStream(connection->stream);
    if (first.read.status == HeadStatus::tooLarge) {
        logLine("Closed a connection on the control port: its first line is longer than " +
                std::to_string(controlLineLimit) + " bytes");
        co_return closeStream(connection->stream);
    }
    const std::string_view line = trimmedLine(first.read.head);
    if (auto id = keywordArgument(line, dataKeyword))
        co_return deliverData(std::move(connection), std::string(*id), gateway);
    if (auto request = parseRegister(line))
        co_return co_await serveTunnel(std::move(connection), std::move(*request), gateway);
    logLine("Closed a connection on the control port: its first line is neither REGISTER nor DATA");
    closeStream(connection->stream);
}

}  // namespace tunnel
