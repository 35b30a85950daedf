// What the gateway knows: the online tunnels by name, the sessions of the
// registrations waiting for approval, and the public connections waiting
// for their data connection. A name belongs to the tunnel that is online
// under it: a registration waiting for approval holds none, so a stranger
// cannot keep a name from a developer with a valid token.
// All of it is touched under the names' lock only (tunnel_names.hpp), never
// by a connection's handler; what belongs to a connection's own loop (a
// timer, a data connection handed over) is changed there, by a post. The admin listener
// reads it through listOnline (tunnel_names.hpp) only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "gateway/limits/address_limits.hpp"
#include <asio/experimental/concurrent_channel.hpp>

#include "gateway/streams/bridge_set.hpp"
#include "gateway/streams/connection.hpp"
#include "gateway/tunnels/tunnel_traffic.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// A line for a tunnel's control connection. Lines go through one queue per
// tunnel with a single writer, since writes on one socket must not overlap;
// they are queued under the names' lock and read on the tunnel's loop.
struct OutLine {
    std::string text;         // with its line feed
    bool closeAfter = false;  // close the control connection once written
};
using OutQueue = asio::experimental::concurrent_channel<void(std::error_code, OutLine)>;

// Announcements beyond this many unwritten lines are refused, so a client
// that stops reading cannot make the gateway hold ever more.
inline constexpr std::size_t outQueueCapacity = 1024;

struct Tunnel {
    Tunnel(std::string tunnelName, std::unique_ptr<Connection> connection)
        : name(std::move(tunnelName)),
          control(std::move(connection)),
          out(control->stream.socket.get_executor(), outQueueCapacity),
          expiry(control->stream.socket.get_executor())
    {
    }
    std::string name;  // set before the tunnel is in the registry, never changed after
    std::unique_ptr<Connection> control;  // on the tunnel's loop
    OutQueue out;
    asio::steady_timer expiry;  // on the tunnel's loop: ends the approval wait, woken early when the session ends
    // Under the names' lock:
    bool online = false;
    std::string sessionId;  // while it waits for approval
    std::unordered_set<std::string> waitingIds;
    std::string token;          // it registered with, if any: a reload that removes it ends the tunnel
    std::string clientAddress;  // of the control connection's peer
    std::string storeValue;     // on a node of a fleet, what its name's key holds while online
    std::time_t since = 0;      // when it went online
    std::shared_ptr<TunnelTraffic> traffic = std::make_shared<TunnelTraffic>();
    // Its bridges, reset when it ends for whatever reason (removeTunnel).
    std::shared_ptr<BridgeSet> bridges = std::make_shared<BridgeSet>();
};

// A public connection waiting for the client's data connection.
struct Waiting {
    explicit Waiting(const asio::any_io_executor& ex) : timer(ex) {}
    // On the public connection's loop:
    asio::steady_timer timer;  // the deadline; moved to the past to wake the public side early
    std::unique_ptr<Connection> data;  // set when the data connection came
    bool tunnelGone = false;
    // Under the names' lock:
    std::string tunnelName;
};

// Wakes a wait on `timer` now, and a wait that has not begun yet at once:
// a timer moved into the past, unlike a cancelled one, cannot miss a wake
// that comes before its wait. On the timer's own loop.
void wakeNow(asio::steady_timer& timer);

// What the approval page shows about a registration that waits.
struct ApprovalRequest {
    std::string from;           // the client's address and port
    std::string addressKey;     // what its address counts as (address_limits.hpp)
    std::time_t asked = 0;      // when it registered
    std::time_t expires = 0;    // when it stops waiting
};

struct Session {
    std::string secret;  // the approval form's secret
    std::shared_ptr<Tunnel> tunnel;
    ApprovalRequest request;
    int failedSignIns = 0;
};

// How a session ended that its page still tells about; approved and
// denied ones are simply gone.
enum class SessionEnd { expired, locked, displaced };

struct EndedSession {
    std::string name;
    SessionEnd how;
};

// Ended sessions kept for their pages; the oldest are forgotten first.
inline constexpr std::size_t endedSessionsKept = 1024;

struct Registry {
    std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels;
    std::unordered_map<std::string, Session> sessions;
    std::unordered_map<std::string, std::shared_ptr<Waiting>> waiting;
    std::unordered_map<std::string, EndedSession> ended;
    std::deque<std::string> endedOrder;  // oldest first
    WaitingCounts waitingCounts;         // of the sessions, by address
    // On a node of a fleet, "." and the node's name, after every connection
    // id it announces and every approval session it opens: the id says
    // which node a data connection or an approval page is for.
    std::string idSuffix;
    // Set by a drain once it ended every tunnel: no tunnel goes online or
    // waits for approval after that.
    bool draining = false;
};

// True when a tunnel is online under the name.
bool nameTaken(const Registry& registry, const std::string& name);

// A readable name that no tunnel has or waits for.
std::string freshName(const Registry& registry);

// Puts the tunnel online under its name, which must be free. Registrations
// that wait for approval under the same name are refused at once: the name
// is gone, and waiting on would only end in a refusal later.
void goOnline(Registry& registry, const std::shared_ptr<Tunnel>& tunnel);

// The line a registration waiting for `name` gets when another tunnel
// goes online under it.
std::string displacedLine(const std::string& name);

// Frees the tunnel's name, drops its session, stops its approval wait,
// wakes its waiting public connections, which then answer 502, and resets
// its bridges.
void removeTunnel(Registry& registry, const std::shared_ptr<Tunnel>& tunnel);

// Nothing when no tunnel of that name is online.
std::shared_ptr<Tunnel> onlineTunnel(const Registry& registry, const std::string& name);

// Opens an approval session for a pending tunnel; returns its id.
std::string openSession(Registry& registry, const std::shared_ptr<Tunnel>& tunnel, ApprovalRequest request);

const Session* findSession(const Registry& registry, const std::string& id);
Session* findSession(Registry& registry, const std::string& id);

// Sessions are single-use: taking one removes it and stops the tunnel's
// approval wait.
std::optional<Session> takeSession(Registry& registry, const std::string& id);

const EndedSession* findEnded(const Registry& registry, const std::string& id);

// Refuses a tunnel that waits for approval: its client gets `line`, then
// the control connection closes; the name is free at once. With `how`, the
// session's page goes on telling how it ended.
void refusePending(Registry& registry, const std::shared_ptr<Tunnel>& tunnel, std::string line,
                   std::optional<SessionEnd> how);

// Registers a waiting public connection under a fresh connection id.
std::string addWaiting(Registry& registry, Tunnel& tunnel, const std::shared_ptr<Waiting>& waiting);

// Connection ids are single-use too: taking one (for its data connection)
// or dropping it (when the public side gives up) removes it.
std::shared_ptr<Waiting> takeWaiting(Registry& registry, const std::string& id);
void dropWaiting(Registry& registry, const std::string& id);

// Queues a line for the tunnel's control connection; false when the queue
// is full or closed.
bool queueLine(Tunnel& tunnel, std::string text, bool closeAfter = false);

}  // namespace tunnel
