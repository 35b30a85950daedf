// The near half of a peer link: a visitor's requests for a tunnel online
// on another node are carried to that node's peer port, which serves them
// as its own (this node still reads and frames every request and every
// answer: a request for another name ends the link, and the next goes
// wherever its own Host says); and a tunnel client's data connection that
// reached this node for a connection another node announced is passed on
// to that node.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/fleet/fleet.hpp"
#include "gateway/fleet/peer_lines.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http/http_head.hpp"
#include "gateway/streams/connection.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// How long the owner has to take the connection and answer its opening
// lines: a node that is gone is told by this time, and the visitor gets a
// 502 rather than a wait.
inline constexpr std::chrono::seconds peerOpeningTime{3};

enum class Carried { accepted, gone, failed };

struct PeerLink {
    Carried status = Carried::failed;
    std::unique_ptr<Connection> connection;  // when accepted: what was asked for follows
    std::string problem;                     // when failed: why, for the log
};

// Connects to the peer port at `peer`, proves this node belongs to the
// fleet and sends `ask` (a VISIT or DATA line). A visit is answered (OK:
// accepted, GONE: gone); a data connection is taken without a word.
Task<PeerLink> openPeerLink(Gateway& gateway, std::string peer, std::string ask, bool answered);

// The node a data connection's id names, when that is another node of the
// fleet, which this node can pass it to.
std::optional<std::string> otherNodeOf(const Gateway& gateway, std::string_view id);

// Passes a tunnel client's data connection, whose DATA line named `id`, on
// to `node`, which announced it, and relays between the two until either
// ends: the node that announced it frames what goes through.
Task<void> passDataConnection(std::unique_ptr<Connection> data, std::string id, std::string node, Gateway& gateway);

// Carries a request for the approval page of a session that waits on
// `node` there, with whatever follows it (a form), and the page back; the
// visitor's connection ends with the page, as the page's always does.
Task<void> carryApproval(Connection& visitor, const Request& request, std::string node, PeerPage page,
                         Gateway& gateway);

}  // namespace tunnel
