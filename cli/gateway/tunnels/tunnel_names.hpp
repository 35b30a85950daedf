// The names of online tunnels and everything that waits on them (
// registrations waiting for approval, public connections waiting for a
// data connection), behind calls that are awaited: connections on every
// event loop use them, and a store shared by several gateways must be able
// to answer over the network. This model keeps the registry in memory and
// runs every call under one lock, so a check and the change it leads to are
// one step, whichever loops ask at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gateway/approval/token_set.hpp"
#include "gateway/limits/address_limits.hpp"
#include "gateway/tunnels/online_tunnels.hpp"
#include "gateway/tunnels/registry.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

struct Fleet;  // gateway/fleet/fleet.hpp

struct TunnelNames {
    std::mutex mutex;
    Registry registry;  // under the lock only
    // Set when the gateway is a node of a fleet: a name goes online only
    // once its key is in the fleet's store (fleet_names.hpp).
    std::shared_ptr<Fleet> fleet;
};

// --- Registrations. A tunnel whose name is "random" is given a fresh one
// by the call that puts it online or makes it wait.

Task<bool> nameOnline(TunnelNames& names, std::string name);

// Puts the tunnel online, queues its SUCCESS line and logs it with `why`;
// nothing changes when its name went online meanwhile, or the token it
// came with is no longer among `tokens`. What a change of the names leads
// to is logged in the same step, so the log keeps its order whichever
// loops the connections it tells of are on.
enum class Claim { online, nameTaken, tokenRemoved, storeUnreachable, draining };
Task<Claim> claimName(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName, std::string why,
                      const TokenSet& tokens);

// Makes the tunnel wait for approval and queues its line with the
// session's id; the refusal instead when the address or everyone has as
// many waiting as `caps` allow.
// The refusal of a registration that comes while the gateway drains.
inline constexpr std::string_view drainingText = "the gateway is shutting down; try again later";

struct ApprovalStart {
    std::optional<std::string> refusal;
};
Task<ApprovalStart> startApproval(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, bool randomName,
                                  ApprovalRequest request, LimitCaps caps);

// Refuses the tunnel with `line` if it still waits for approval, and logs
// `log` then.
Task<void> expireApproval(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, std::string line, std::string log);

// The tunnel's client is gone: its name is free, its waits end. True when
// it was still waiting for approval.
Task<bool> releaseTunnel(TunnelNames& names, std::shared_ptr<Tunnel> tunnel);

// --- The approval page.

// A copy of what the page shows: the session, or how it ended, or neither.
struct SessionView {
    std::optional<Session> session;
    std::optional<EndedSession> ended;
};
Task<SessionView> viewSession(TunnelNames& names, std::string id);

enum class Verdict { wrongToken, deny, approve };

struct Settled {
    bool found = false;  // false: decided or ended meanwhile
    std::string name;
    int failedSignIns = 0;  // after a wrong token
    bool refused = false;   // a wrong token was the last allowed one
    // On a node of a fleet, an approved tunnel that could not go online
    // after all: why, for the page (its client was told); empty otherwise.
    std::string notOnline;
};

// Carries out the decision on the session: a wrong token counts against
// it (the `attempts`-th refuses the registration); deny refuses it; approve
// puts the tunnel online. Each is logged in the same step.
Task<Settled> settleSession(TunnelNames& names, std::string id, Verdict verdict, int attempts);

// --- Public connections and data connections.

Task<std::shared_ptr<Tunnel>> findOnline(TunnelNames& names, std::string name);

enum class Announced { queued, full, gone };

struct Announcement {
    Announced status = Announced::gone;
    std::string id;  // when queued
};

// Registers `waiting` under a fresh connection id and queues the tunnel's
// OPEN line for it.
Task<Announcement> announce(TunnelNames& names, std::shared_ptr<Tunnel> tunnel, std::shared_ptr<Waiting> waiting);

// Connection ids are single-use: taking one (for its data connection) or
// dropping it (when the public side gives up) removes it.
Task<std::shared_ptr<Waiting>> takeWaiting(TunnelNames& names, std::string id);
Task<void> dropWaiting(TunnelNames& names, std::string id);

// --- A reload of the tokens file.

// Ends the tunnels online that registered with a token no longer among
// `tokens`: their names are free at once, their control connections close.
Task<void> endRevokedTunnels(TunnelNames& names, const TokenSet& tokens);

// --- A drain.

// Ends every tunnel, online or waiting for approval, and closes their
// control connections, so their clients learn it at once; how many ended.
// A registration after it is refused (drainingText). On a node of a fleet
// their keys go with the node's lease.
Task<std::size_t> endEveryTunnel(TunnelNames& names);

// --- The admin listener.

// A copy of the tunnels online (by name, with their counts) and how many
// registrations wait for approval, all taken in one step.
Task<TunnelsSnapshot> listOnline(TunnelNames& names);

}  // namespace tunnel
