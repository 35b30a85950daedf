#include "gateway/routing/peer_carry.hpp"

#include "gateway/fleet/peer_proof.hpp"
#include "gateway/limits/connection_cap.hpp"
#include "shared/connect.hpp"
#include "shared/deadline.hpp"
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
Task<Opening> askForVisit(Connection& connection, const Fleet& fleet, const PeerVisit& visit)
{
    const LineRead challenge = co_await readLine(connection.reader, peerLineLimit);
    if (challenge.ec || !challenge.complete) co_return failedOpening("it sent no challenge");
    const auto nonce = keywordArgument(trimmedLine(challenge.line), peerKeyword);
    if (!nonce) co_return failedOpening("its first line is not a challenge");
    const std::string lines =
        std::string(proofKeyword) + peerProof(fleet.settings.secret, *nonce) + "\n" + visitLine(visit);
    if (co_await writeAll(connection.stream, asio::buffer(lines))) co_return failedOpening("it took no visit");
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
    if (opening.status != Carried::accepted) connection.reset();
    return PeerLink{opening.status, std::move(connection), std::move(opening.problem)};
}

}  // namespace

Task<PeerLink> openPeerLink(Gateway& gateway, const Owner& owner, PeerVisit visit)
{
    Dialed dialed = co_await connectTo(owner.peer, peerOpeningTime);
    if (!dialed.error.empty()) co_return failedLink(dialed.error);
    auto connection = std::make_unique<Connection>(std::move(dialed.socket));
    if (!admitConnection(gateway.connections, connection->counted))
        co_return failedLink("this node has as many connections open as it may");
    connection->kind.take(gateway.metrics, ConnectionKind::peer);
    Opening opening;
    {
        // Over the opening only: the requests then have the bridge's own
        // deadlines.
        Deadline deadline(connection->stream, peerOpeningTime);
        opening = co_await askForVisit(*connection, *gateway.names.fleet, visit);
    }
    co_return linkAfter(std::move(opening), std::move(connection));
}

}  // namespace tunnel
