#include "gateway/streams/https_side.hpp"

#include "gateway/limits/capped_read.hpp"
#include "gateway/routing/public_side.hpp"
#include "gateway/streams/tls_reload.hpp"
#include "gateway/streams/tls_stream.hpp"

namespace tunnel {

// A handshake under way is an unfinished head like any other: from the
// accept until the first request head is whole it holds a share of its
// address (and of the whole gateway), within the head's deadline, so one
// address cannot keep the handshakes of all others waiting. Past the cap
// the connection is closed at once: before TLS there is no way to send a
// page that says why.
Task<void> serveHttpsPort(std::unique_ptr<Connection> connection, Gateway& gateway)
{
    Stream& stream = connection->stream;
    if (!takeOpeningShare(*connection, gateway, gateway.config.headTime)) co_return closeStream(stream);
    bool ready = co_await awaitFirstByte(*connection, gateway);
    // The session takes its own reference to the context in use now: a
    // reload replaces the state's pointer, not this connection's context.
    if (ready) ready = startTls(stream, *contextInUse(*gateway.tls));
    if (ready) ready = !co_await acceptTls(stream);
    if (!ready) co_return closeStream(stream);
    PublicVisit visit = publicVisit(*connection, gateway.config, true, gateway.config.httpsPort);
    co_await servePublic(std::move(connection), gateway, std::move(visit));
}

}  // namespace tunnel
