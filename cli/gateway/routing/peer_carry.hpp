// The node in front's half of a peer link: a visitor's requests for a
// tunnel online on another node are carried to that node's peer port,
// which serves them as its own. This node still reads and frames every
// request and every answer: a request for another name ends the link, and
// the next goes wherever its own Host says.
#pragma once

#include <memory>
#include <string>

#include "gateway/fleet/fleet.hpp"
#include "gateway/fleet/peer_lines.hpp"
#include "gateway/gateway.hpp"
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
    std::unique_ptr<Connection> connection;  // when accepted: HTTP to the owner follows
    std::string problem;                     // when failed: why, for the log
};

// Connects to `owner`'s peer port, proves this node belongs to the fleet
// and asks for `visit`.
Task<PeerLink> openPeerLink(Gateway& gateway, const Owner& owner, PeerVisit visit);

}  // namespace tunnel
