// tarvelune-tunnel: makes a server on this machine reachable through the
// tunnel gateway. Parses the command line, checks that the local server
// listens, then runs the control connection until the gateway goes away.
#include <string>
#include <vector>

#include "shared/connect.hpp"
#include "shared/open_files.hpp"
#include "shared/options.hpp"
#include "shared/output.hpp"
#include "shared/sockets.hpp"
#include "tunnel/control.hpp"
#include "tunnel/dashboard.hpp"
#include "tunnel/usage.hpp"

namespace {

using namespace tunnel;

// Nothing is sent to the gateway before a local server is known to listen.
Task<void> probeThenRun(Settings settings, asio::io_context& io)
{
    Dialed probe = co_await connectTo(settings.localAddress);
    if (!probe.error.empty()) {
        printOut(std::string(color::red) + "Error: No local server listening on " + settings.localAddress +
                 ". Start your server first." + std::string(color::reset) + "\n");
        exitAfterOutput(1);
    }
    closeQuietly(probe.socket);
    co_await runControl(std::move(settings));
    io.stop();
}

}  // namespace

int main(int argc, char** argv)
{
    setUpOutput();
    raiseOpenFilesLimit();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParsedOptions options = parseOptions(argc > 0 ? argv[0] : "", args, clientOptions());
    for (const auto& piece : options.errorWrites) printErr(piece);
    if (options.exitStatus) return *options.exitStatus;
    if (options.positional.empty()) {
        for (const auto& line : usageLines()) printOut(line);
        return 1;
    }

    Settings settings{options.values["gateway"], options.values["subdomain"], options.values["token"],
                      "localhost:" + options.positional.front()};
    asio::io_context io(1);
    asio::co_spawn(io, probeThenRun(std::move(settings), io), asio::detached);
    io.run();
    // Before the loop goes: a row's wait may still hear from the writer.
    flushOutput();
    return 0;
}
