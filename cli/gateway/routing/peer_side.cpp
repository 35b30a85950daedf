#include "gateway/routing/peer_side.hpp"

#include "gateway/approval/approval_page.hpp"
#include "gateway/fleet/fleet.hpp"
#include "gateway/fleet/peer_lines.hpp"
#include "gateway/fleet/peer_proof.hpp"
#include "gateway/http/absolute_target.hpp"
#include "gateway/limits/capped_read.hpp"
#include "gateway/routing/public_side.hpp"
#include "gateway/routing/served_hosts.hpp"
#include "gateway/tunnels/control_side.hpp"
#include "gateway/tunnels/fleet_names.hpp"
#include "shared/output.hpp"
#include "shared/trim.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

std::string peerName(const Connection& connection)
{
    const auto address = peerAddress(connection.stream);
    return address ? address->to_string() : std::string("an unknown address");
}

// The challenge, then the proof: until the proof is whole, the connection
// holds its address's share of unfinished ones, within the first line's
// deadline, like any stranger's.
Task<bool> provenPeer(Connection& connection, Gateway& gateway)
{
    const Fleet& fleet = *gateway.names.fleet;
    if (!takeOpeningShare(connection, gateway, gateway.config.firstLineTime)) co_return false;
    const std::string challenge = peerChallenge();
    const std::string line = std::string(peerKeyword) + challenge + "\n";
    const std::error_code written = co_await writeAll(connection.stream, asio::buffer(line), gateway.config.writeTime);
    if (written) co_return false;
    // A stranger that says nothing is let go at the first byte's time, as
    // on every other port: the line's longer time is for one that began.
    if (!co_await awaitFirstByte(connection, gateway)) co_return false;
    const CappedRead read = co_await readFirstLineWithinCaps(connection, gateway, peerLineLimit);
    if (read.overCap || read.read.status != HeadStatus::complete) co_return false;
    const auto proof = keywordArgument(trimmedLine(read.read.head), proofKeyword);
    co_return proof && proofMatches(fleet.settings.secret, challenge, *proof);
}

// What a proven node asks for, within the head time: its line, trimmed;
// empty when none came whole.
Task<std::string> readAsk(Connection& connection, const Gateway& gateway)
{
    Deadline deadline(connection.stream, gateway.config.headTime);
    const LineRead read = co_await readLine(connection.reader, peerLineLimit);
    if (read.ec || !read.complete) co_return std::string();
    co_return std::string(trimmedLine(read.line));
}

// The node in front is the trusted proxy: the visitor and its scheme are
// in the forwarded headers it wrote.
PublicVisit visitThrough(const Connection& connection, const Config& config, const PeerVisit& asked)
{
    PublicVisit visit = publicVisit(connection, config, asked.scheme == "https", asked.port);
    visit.fromTrustedProxy = true;
    visit.viaPeer = true;
    return visit;
}

// A request for the approval page of a session waiting here, which a
// visitor made on another node: read and answered as the public port
// would, with the visitor's address for the lockouts.
Task<void> servePage(std::unique_ptr<Connection> connection, Gateway& gateway, PeerPage page)
{
    // The head may have come with the PAGE line, and be held already.
    CappedRead head;
    if (takeOpeningShare(*connection, gateway, gateway.config.pageTime))
        head = co_await readHeadWithinCaps(*connection, gateway, approvalHeadLimit);
    if (head.overCap || head.read.status != HeadStatus::complete) co_return abortStream(connection->stream);
    auto request = parseRequest(std::move(head.read.head));
    if (request) request = inOriginForm(std::move(request));
    if (!request) co_return abortStream(connection->stream);
    const bool tls = page.scheme == "https";
    ServedHosts mine = domainHosts(gateway.config.domain, page.port, tls);
    std::error_code ec;
    const std::string key = addressKey(asio::ip::make_address(page.visitor, ec));  // checked by parsePage
    co_await answerApproval(*connection, *request, gateway, std::move(mine), key, tls);
}

// The visitors of a tunnel online here, whose requests another node
// carries: served as public ones once the tunnel is found under the key's
// mark the other node read.
Task<void> serveVisit(std::unique_ptr<Connection> connection, Gateway& gateway, PeerVisit asked)
{
    std::shared_ptr<Tunnel> tunnel = co_await findMarked(gateway.names, asked.name, asked.tunnel);
    const std::string answer = std::string(tunnel ? visitAccepted : visitRefused) + "\n";
    const std::error_code written =
        co_await writeAll(connection->stream, asio::buffer(answer), gateway.config.writeTime);
    if (written || !tunnel) co_return closeStream(connection->stream);
    tunnel.reset();  // the requests find it again, each by its Host
    // The first request comes at once: the node in front waited for the
    // answer with the visitor's request in hand.
    {
        Deadline deadline(connection->stream, gateway.config.headTime);
        const std::error_code ec = co_await fillReader(connection->reader);
        if (ec) co_return closeStream(connection->stream);
    }
    PublicVisit visit = visitThrough(*connection, gateway.config, asked);
    co_await servePublic(std::move(connection), gateway, std::move(visit));
}

}  // namespace

Task<void> servePeerPort(std::unique_ptr<Connection> connection, Gateway& gateway)
{
    connection->kind.take(gateway.metrics, ConnectionKind::peer);
    if (!co_await provenPeer(*connection, gateway)) {
        logLine("Closed a connection on the peer port from " + peerName(*connection) +
                ": it did not prove it knows the fleet's secret");
        co_return abortStream(connection->stream);
    }
    // A node of the fleet carries many visitors from its one address.
    releaseAddressShare(connection->share);
    const std::string ask = co_await readAsk(*connection, gateway);
    // A tunnel client's data connection that reached the other node.
    if (auto id = keywordArgument(ask, dataKeyword))
        co_return co_await deliverData(std::move(connection), std::string(*id), gateway);
    if (auto page = parsePage(ask)) co_return co_await servePage(std::move(connection), gateway, *page);
    if (auto asked = parseVisit(ask)) co_return co_await serveVisit(std::move(connection), gateway, *asked);
    abortStream(connection->stream);
}

}  // namespace tunnel
