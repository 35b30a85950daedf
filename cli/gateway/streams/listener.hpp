// Listening sockets: one per listen address on one port, each accepting
// connections and handing every one to a handler task of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gateway/streams/connection.hpp"
#include "gateway/gateway.hpp"
#include "gateway/streams/event_loops.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

using Acceptor = asio::ip::tcp::acceptor;

struct Listeners {
    std::vector<Acceptor> acceptors;
    unsigned short port = 0;  // the bound port, also when 0 was asked for
    std::string error;        // empty on success
};

// Binds every address on `port`. An address this machine does not have
// (say ::1 without IPv6) is skipped as long as another one is bound; any
// other failure is an error. With port 0 the first address picks the port
// and the others use the same.
Listeners openListeners(asio::io_context& io, const std::vector<std::string>& addresses, unsigned short port);

// The loopback addresses among `addresses`, or 127.0.0.1 and ::1 when
// there are none: where the approval page's own port listens, so that on
// a public host its plain http is reached through the public port only.
std::vector<std::string> loopbackAddresses(const std::vector<std::string>& addresses);

// "127.0.0.1:8081, [::1]:8081"
std::string listenersText(const Listeners& listeners);

using Handler = Task<void> (*)(std::unique_ptr<Connection>, Gateway&);

// Accepts on every listener, on every loop, until a drain stops it: the
// first loop on the listeners themselves, each other one on copies of
// their descriptors registered with it. Every connection is counted
// against -max-connections from its accept until it is gone.
void startAccepting(EventLoops& loops, Listeners& listeners, Gateway& gateway, Handler handler);

// Closes every listening socket of every port, each on its own loop, and
// returns once all are closed: a new connection is then refused by the
// system at once, and the connections already accepted go on.
Task<void> stopAccepting(EventLoops& loops);

}  // namespace tunnel
