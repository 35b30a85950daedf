/*
 * Rebinds a connection's socket to another event loop by releasing its descriptor and assigning it
 * to a new socket there.
 */
#include "gateway/streams/connection.hpp"

#include <unistd.h>

namespace tunnel {

void moveToLoop(Connection& connection, const asio::any_io_executor& loop)
{
    Socket& socket = connection.stream.socket;
    if (socket.get_executor() == loop) return;
    connection.openingDeadline.reset();
    std::error_code ec;
    // Read before the release, since the emptied socket could no longer tell its protocol.
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return closeStream(connection.stream);
    const Socket::native_handle_type fd = socket.release(ec);
    if (ec) return closeStream(connection.stream);
    Socket moved(loop);
    moved.assign(protocol, fd, ec);
    // No socket owns the descriptor at this point, so it has to be closed by hand.
    if (ec) {
        ::close(fd);
        return;
    }
    socket = std::move(moved);
}

}  // namespace tunnel
