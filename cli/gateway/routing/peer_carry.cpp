/*
 * Opens links to other nodes' peer ports and relays over them. openPeerLink dials, answers the
 * challenge and sends the ask line; its result holds a connection only if the opening succeeded,
 * which is what both callers here test. passDataConnection and carryApproval each look up the
 * node's peer address, open a link and relay, with the roles swapped: the far node asks in the
 * first, the visitor in the second. All three need gateway.names.fleet to be set.
 */
#include "gateway/routing/peer_carry.hpp"

#include "gateway/fleet/peer_owners.hpp"
#include "gateway/fleet/peer_proof.hpp"
#include "gateway/http/http_reply.hpp"
#include "gateway/http/own_answer.hpp"
#include "gateway/routing/relay_watch.hpp"
#include "gateway/limits/connection_cap.hpp"
#include "shared/connect.hpp"
#include "shared/deadline.hpp"
#include "shared/escape.hpp"
#include "shared/output.hpp"
#include "shared/relay.hpp"
#include "shared/trim.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

struct Opening {
    Carried status = Carried::failed;
    std::string problem;
};

Opening failedOpening(std::string problem) { return Opening{Carried::failed, std::move(problem)}; }

Opening endedOpening(Carried status) { return Opening{status, {}}; }

// The opening lines, within the deadline the caller set.
Task<Opening> openingLines(Connection& connection, const Fleet& fleet, const std::string& ask, bool answered)
{
    const LineRead challenge = co_await readLine(connection.reader, peerLineLimit);
    if (challenge.ec || !challenge.complete) co_return failedOpening("it sent no challenge");
    const auto nonce = keywordArgument(trimmedLine(challenge.line), peerKeyword);
    if (!nonce) co_return failedOpening("its first line is not a challenge");
    // The proof is computed from the fleet's secret and the nonce just read. The ask goes out in
    // the same write, without waiting for a verdict, so it must carry its own newline; a peer that
    // rejects the proof closes the connection, which shows here only as a missing answer.
    const std::string lines = std::string(proofKeyword) + peerProof(fleet.settings.secret, *nonce) + "\n" + ask;
    if (co_await writeAll(connection.stream, asio::buffer(lines))) co_return failedOpening("it took nothing");
    // Accepted then means only that the lines were written; a rejected proof surfaces later, as
    // the end of the relay. Reading on here would take the first line of a page that follows a
    // page ask.
    if (!answered) co_return endedOpening(Carried::accepted);
    const LineRead answer = co_await readLine(connection.reader, peerLineLimit);
    if (answer.ec || !answer.complete) co_return failedOpening("it did not answer the visit");
    const std::string_view said = trimmedLine(answer.line);
    if (said == visitRefused) co_return endedOpening(Carried::gone);
    if (said != visitAccepted) co_return failedOpening("its answer to the visit is neither OK nor GONE");
    co_return endedOpening(Carried::accepted);
}

PeerLink failedLink(std::string problem) { return PeerLink{Carried::failed, nullptr, std::move(problem)}; }

PeerLink linkAfter(Opening opening, std::unique_ptr<Connection> connection)
{
    // Keeps the rule that a link has a connection only when its status is accepted.
    if (opening.status != Carried::accepted) connection.reset();
    return PeerLink{opening.status, std::move(connection), std::move(opening.problem)};
}

// Both ways, `asker` to `answerer` and back, until the answers end or
// either side fails, under the bridge's watchdog: the node on the far side
// frames what goes through and keeps its own deadlines; the watchdog ends
// what it has left behind.
Task<void> relayBothWays(Connection& asker, Connection& answerer, const Config& config)
{
    auto ex = co_await asio::this_coro::executor;
    CopyResults results(ex);
    auto watch = startWatch(asker.stream, answerer.stream, config);
    CopyTask asking;
    asking.task = 0;
    asking.closeOnError = true;
    asking.clock = &watch->clock;
    asking.writeLimit = config.writeTime;
    // Copied after the clock and write limit are set, so both directions share one watchdog clock
    // and differ only in task number.
    CopyTask answering = asking;
    answering.task = 1;
    startCopy(results, asker.reader, answerer.stream, true, asking);
    startCopy(results, answerer.reader, asker.stream, true, answering);
    // The 0 is the asking direction, whose clean end leaves the relay running for the answers
    // still to come.
    co_await awaitRelayEnd(results, 0);
    stopWatch(*watch);
    co_await endRelay(results, answerer.stream, asker.stream);
}

}  // namespace

Task<PeerLink> openPeerLink(Gateway& gateway, std::string peer, std::string ask, bool answered)
{
    // The dial and the opening lines each get peerOpeningTime, one after the other, so at 3
    // seconds each a slow peer can hold the caller for nearly 6.
    Dialed dialed = co_await connectTo(std::move(peer), peerOpeningTime);
    if (!dialed.error.empty()) co_return failedLink(dialed.error);
    auto connection = std::make_unique<Connection>(std::move(dialed.socket));
    if (!admitConnection(gateway.connections, connection->counted))
        co_return failedLink("this node has as many connections open as it may");
    connection->kind.take(gateway.metrics, ConnectionKind::peer);
    Opening opening;
    {
        // Over the opening only: what follows has its own deadlines.
        Deadline deadline(connection->stream, peerOpeningTime);
        opening = co_await openingLines(*connection, *gateway.names.fleet, ask, answered);
    }
    co_return linkAfter(std::move(opening), std::move(connection));
}

std::optional<std::string> otherNodeOf(const Gateway& gateway, std::string_view id)
{
    const Fleet* fleet = gateway.names.fleet.get();
    if (!fleet || fleet->settings.secret.empty()) return std::nullopt;
    // The first dot splits the id: "a1.eu.west" names node "eu.west", while "a1" and "a1." name
    // none. This node's own name also gives nothing, so it does not dial itself.
    const auto dot = id.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view node = id.substr(dot + 1);
    if (node.empty() || node == fleet->settings.node) return std::nullopt;
    return std::string(node);
}

Task<void> passDataConnection(std::unique_ptr<Connection> data, std::string id, std::string node, Gateway& gateway)
{
    Fleet& fleet = *gateway.names.fleet;
    data->kind.take(gateway.metrics, ConnectionKind::data);
    const std::optional<std::string> peer = co_await findNodePeer(fleet, node);
    if (!peer) {
        // The name comes from the id in the client's DATA line and matched no known node, so only
        // its first 64 characters are logged.
        logLine("Closed a data connection for node " + quoted(std::string_view(node).substr(0, 64)) +
                ", which the name store does not know");
        co_return closeStream(data->stream);
    }
    PeerLink link = co_await openPeerLink(gateway, *peer, std::string(dataKeyword) + id + "\n", false);
    if (!link.connection) {
        forgetNodePeer(fleet, node);
        logLine("Closed a data connection for node " + quoted(node) + " at " + *peer + ": " + link.problem);
        co_return closeStream(data->stream);
    }
    // The far node asks (its visitor's requests), the client answers.
    co_await relayBothWays(*link.connection, *data, gateway.config);
}

Task<void> carryApproval(Connection& visitor, const Request& request, std::string node, PeerPage page,
                         Gateway& gateway)
{
    Fleet& fleet = *gateway.names.fleet;
    const std::optional<std::string> peer = co_await findNodePeer(fleet, node);
    // Stays without a connection if the node is unknown, so one branch below serves both that and
    // a link that could not be opened; only the latter has an address to forget and a problem to
    // log.
    PeerLink link;
    if (peer) link = co_await openPeerLink(gateway, *peer, pageLine(page), false);
    if (!link.connection) {
        if (peer) forgetNodePeer(fleet, node);
        logLine("The approval page of a session on node " + quoted(node) + " could not be carried there: " +
                (peer ? link.problem : std::string("the name store does not know the node")));
        const std::string why = "<p>The gateway that holds this authorization request does not answer.</p>\n";
        co_return co_await answerAndClose(visitor.stream, pageResponse(502, "Gateway unavailable", why), gateway);
    }
    // The head as it was read, then whatever the visitor sent after it.
    const std::error_code ec = co_await relayLineAndHeld(request.text, visitor.reader, link.connection->stream,
                                                         gateway.config.writeTime);
    // Part of the request may already have reached the node, so the visitor gets a reset here, not
    // the 502 page.
    if (ec) co_return abortStream(visitor.stream);
    co_await relayBothWays(visitor, *link.connection, gateway.config);
}

}  // namespace tunnel
