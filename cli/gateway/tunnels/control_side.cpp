#include "gateway/tunnels/control_side.hpp"

#include <chrono>
#include <ctime>
#include <memory>

#include "gateway/fleet/fleet.hpp"
#include "gateway/limits/capped_read.hpp"
#include "gateway/routing/names.hpp"
#include "gateway/routing/peer_carry.hpp"
#include "gateway/limits/refusal_log.hpp"
#include "gateway/approval/tokens.hpp"
#include "shared/error_text.hpp"
#include "shared/escape.hpp"
#include "shared/output.hpp"
#include "shared/stream.hpp"
#include "shared/trim.hpp"
#include <asio/post.hpp>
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
// as its client likes. Woken early when the session ends another way.
Task<void> expireApprovalLater(Gateway& gateway, std::shared_ptr<Tunnel> tunnel)
{
    co_await tunnel->expiry.async_wait(useTuple);
    const std::string limit = durationText(gateway.config.approvalTimeout);
    const std::string line = "ERROR authorization request expired (not approved within " + limit + ")\n";
    co_await expireApproval(gateway.names, tunnel, line,
                            "Tunnel " + tunnel->name + ": approval request expired after " + limit);
}

ApprovalRequest requestFacts(const Gateway& gateway, const Connection& control, std::string addressKey)
{
    std::error_code ec;
    const Endpoint peer = control.stream.socket.remote_endpoint(ec);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(gateway.config.approvalTimeout);
    const std::time_t now = std::time(nullptr);
    return {ec ? std::string("unknown") : endpointText(peer), std::move(addressKey), now,
            now + static_cast<std::time_t>(seconds.count())};
}

// The verdict on the registration's token; a wrong one (an empty one too)
// counts against its address, and the one that reaches the limit locks
// the address out. Nothing to try when the gateway needs no token or none
// was given.
TokenVerdict checkToken(Gateway& gateway, const RegisterRequest& request, const std::string& key)
{
    if (gateway.config.tokens.empty()) return TokenVerdict{std::nullopt, true, false};
    if (!request.tokenGiven) return TokenVerdict{};
    const bool right = tokenAccepted(*tokensInUse(gateway.tokens), request.token);
    TokenVerdict verdict = tryToken(gateway.limits, key, right, LimitClock::now());
    if (verdict.lockoutStarted) {
        add(gateway.metrics.lockouts);
        logLine(lockoutLogLine(gateway.limits, key));
    }
    return verdict;
}

// Holds the tunnel until its client goes away, then frees what it held.
Task<void> holdTunnel(Gateway& gateway, std::shared_ptr<Tunnel> tunnel)
{
    asio::co_spawn(tunnel->out.get_executor(), writeControlLines(tunnel, gateway.config.writeTime), asio::detached);
    co_await waitUntilClosed(*tunnel->control);
    const bool beforeApproval = co_await releaseTunnel(gateway.names, tunnel);
    tunnel->out.close();
    closeStream(tunnel->control->stream);
    logLine("Tunnel " + tunnel->name + " disconnected" + (beforeApproval ? " before approval" : ""));
}

Task<void> goOnlineAtOnce(Gateway& gateway, std::shared_ptr<Tunnel> tunnel, const RegisterRequest& request)
{
    const std::string why = gateway.config.tokens.empty() ? "no token needed" : "token accepted";
    const Claim claim =
        co_await claimName(gateway.names, tunnel, request.subdomain == randomSubdomain, why, gateway.tokens);
    // Removed by a reload of the tokens file since the check.
    if (claim == Claim::tokenRemoved) co_return co_await refuseToken(*tunnel->control);
    // Taken by another registration since the check.
    if (claim == Claim::nameTaken)
        co_return co_await refuse(gateway, *tunnel->control, takenText(request.subdomain), request.subdomain);
    // A node of a fleet without a lease in its name store.
    if (claim == Claim::storeUnreachable)
        co_return co_await refuse(gateway, *tunnel->control, std::string(storeUnreachableText), request.subdomain);
    // Came while the gateway drains.
    if (claim == Claim::draining)
        co_return co_await refuse(gateway, *tunnel->control, std::string(drainingText), request.subdomain);
    co_await holdTunnel(gateway, std::move(tunnel));
}

Task<void> awaitApproval(Gateway& gateway, std::shared_ptr<Tunnel> tunnel, const RegisterRequest& request,
                         std::string key)
{
    // Set before the session opens: whatever ends it early moves this
    // timer into the past, which a later setting would undo.
    tunnel->expiry.expires_after(gateway.config.approvalTimeout);
    ApprovalStart start =
        co_await startApproval(gateway.names, tunnel, request.subdomain == randomSubdomain,
                               requestFacts(gateway, *tunnel->control, std::move(key)), gateway.limits.caps);
    if (start.refusal) co_return co_await refuse(gateway, *tunnel->control, *start.refusal, request.subdomain);
    asio::co_spawn(tunnel->expiry.get_executor(), expireApprovalLater(gateway, tunnel), asio::detached);
    logLine("Tunnel " + tunnel->name + " waiting for approval");
    co_await holdTunnel(gateway, std::move(tunnel));
}

// Answers at once, or after approval on the web page, then holds the
// tunnel until its client goes away.
Task<void> serveTunnel(std::unique_ptr<Connection> connection, RegisterRequest request, Gateway& gateway)
{
    std::optional<std::string> reason = refusalReason(request);
    if (!reason && request.subdomain != randomSubdomain && co_await nameOnline(gateway.names, request.subdomain))
        reason = takenText(request.subdomain);
    if (reason) co_return co_await refuse(gateway, *connection, *reason, request.subdomain);
    const std::string key = connection->addressKey;
    const bool tokenTried = !gateway.config.tokens.empty() && request.tokenGiven;
    const TokenVerdict verdict = checkToken(gateway, request, key);
    // Kept only where a reload may remove it, to end the tunnel then.
    std::string token;
    if (verdict.accepted && tokenTried && !gateway.config.tokensFile.empty()) token = request.token;
    std::string().swap(request.token);
    if (verdict.lockedOut) co_return co_await sendRefusal(*connection, lockoutText(*verdict.lockedOut));
    // Approval is for registrations without a token: one that brings a
    // wrong token is told so rather than left waiting for an operator.
    if (!verdict.accepted && tokenTried) co_return co_await refuseToken(*connection);
    auto tunnel = std::make_shared<Tunnel>(request.subdomain, std::move(connection));
    if (auto peer = peerAddress(tunnel->control->stream)) tunnel->clientAddress = peer->to_string();
    tunnel->token = std::move(token);
    if (verdict.accepted) co_return co_await goOnlineAtOnce(gateway, std::move(tunnel), request);
    co_await awaitApproval(gateway, std::move(tunnel), request, key);
}

}  // namespace

// The data connection joins the public connection that waits for it, on
// that connection's loop.
Task<void> deliverData(std::unique_ptr<Connection> connection, std::string id, Gateway& gateway)
{
    std::shared_ptr<Waiting> waiting = co_await takeWaiting(gateway.names, id);
    if (!waiting) {
        // Announced by another node of the fleet: passed on to it.
        // Its id is not proven here: it keeps its address's share.
        if (auto node = otherNodeOf(gateway, id))
            co_return co_await passDataConnection(std::move(connection), std::move(id), std::move(*node), gateway);
        logLine("Closed a data connection with an unknown or used connection id " +
                quoted(std::string_view(id).substr(0, loggedIdLength)));
        co_return closeStream(connection->stream);
    }
    // Proven a tunnel's: it counts with its visitor's connection, not on
    // its client's address.
    releaseAddressShare(connection->share);
    const asio::any_io_executor loop = waiting->timer.get_executor();
    moveToLoop(*connection, loop);
    connection->kind.take(gateway.metrics, ConnectionKind::data);
    asio::post(loop, [waiting, data = std::move(connection)]() mutable {
        waiting->data = std::move(data);
        wakeNow(waiting->timer);
    });
}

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

std::optional<std::string> refusalReason(const RegisterRequest& request)
{
    if (request.subdomain == randomSubdomain) return std::nullopt;
    if (!isDnsLabel(request.subdomain)) return invalidSubdomainText(request.subdomain);
    return std::nullopt;
}

std::string takenText(std::string_view subdomain) { return "subdomain " + quoted(subdomain) + " is already in use"; }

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
        co_return co_await deliverData(std::move(connection), std::string(*id), gateway);
    if (auto request = parseRegister(line))
        co_return co_await serveTunnel(std::move(connection), std::move(*request), gateway);
    logLine("Closed a connection on the control port: its first line is neither REGISTER nor DATA");
    closeStream(connection->stream);
}

}  // namespace tunnel
