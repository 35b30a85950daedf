// The line reader over a real loopback connection, fed in the chunks the
// input chooses. Whatever the chunking and the limit, every byte sent
// comes out once and in order: through the lines read, then the bytes the
// reader holds and the rest of the stream, read directly, the way the
// bridge relays a connection after its first line.
//
// Input: [limit choice][lines to read][chunk size count][chunk sizes...][bytes to send...]
#include <algorithm>
#include <chrono>
#include <thread>

#include "fuzz_support.hpp"
#include "shared/line_reader.hpp"

using fuzzing::check;
using namespace tunnel;

namespace {

struct Plan {
    std::size_t limit = std::string::npos;
    int linesToRead = 0;
    std::vector<std::size_t> chunkSizes;
    std::string_view payload;
};

// The first bytes choose: no limit, a small limit (1 to 128) or one around
// the reader's buffer size; how many lines to read before relaying the rest;
// and a cycle of chunk sizes (0 stands for one larger than the buffer).
bool makePlan(std::string_view input, Plan& plan)
{
    if (input.size() < 3) return false;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
    if (at(0) >= 224) plan.limit = (at(0) - 223u) * 512u;
    else if (at(0) >= 96) plan.limit = at(0) - 95u;
    plan.linesToRead = at(1);
    const std::size_t count = at(2) % 8 + 1;
    if (input.size() < 3 + count) return false;
    for (std::size_t i = 0; i < count; ++i) plan.chunkSizes.push_back(at(3 + i) ? at(3 + i) : 6000);
    plan.payload = input.substr(3 + count);
    return true;
}

// Chunks beyond this go out in one write, so a run stays cheap.
constexpr int maxSeparateChunks = 64;

struct Loopback {
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io};
    Endpoint endpoint;

    Loopback()
    {
        std::error_code ec;
        acceptor.open(asio::ip::tcp::v4(), ec);
        if (!ec) acceptor.bind(Endpoint(asio::ip::address_v4::loopback(), 0), ec);
        if (!ec) acceptor.listen(16, ec);
        if (!ec) endpoint = acceptor.local_endpoint(ec);
        check(!ec, "loopback listener");
    }
};

// Gives the other task a turn, and the reactor a poll.
Task<void> yieldTurn()
{
    co_await asio::post(co_await asio::this_coro::executor, useTuple);
}

// Sends each chunk, then waits until the reader has taken it off the
// connection, so the reader really sees these chunk boundaries.
Task<void> sendChunks(Socket& to, const Socket& readerSide, const Plan& plan, const bool& readerDone)
{
    std::string_view rest = plan.payload;
    for (std::size_t i = 0; !rest.empty(); ++i) {
        const std::size_t size = i < maxSeparateChunks ? std::min(rest.size(), plan.chunkSizes[i % plan.chunkSizes.size()])
                                                       : rest.size();
        auto [ec, n] = co_await asio::async_write(to, asio::buffer(rest.data(), size), useTuple);
        check(!ec && n == size, "write to the loopback connection");
        rest.remove_prefix(size);
        for (;;) {
            std::error_code availableError;
            if (readerDone || readerSide.available(availableError) == 0 || availableError) break;
            co_await yieldTurn();
        }
    }
    std::error_code ignored;
    to.shutdown(Socket::shutdown_send, ignored);
}

void checkLine(const LineRead& read, const Plan& plan)
{
    const std::string& line = read.line;
    check(!line.empty(), "a line read has bytes");
    check(line.size() <= plan.limit, "a line stays within the limit");
    check(read.complete == (line.back() == '\n'), "complete exactly when the line feed came");
    check(line.find('\n') == (read.complete ? line.size() - 1 : std::string::npos), "at most one line feed, at the end");
    if (!read.complete) check(line.size() == plan.limit, "an incomplete line is cut at the limit");
}

Task<void> receive(LineReader& reader, const Plan& plan, bool& done)
{
    std::string out;
    bool streamEnded = false;
    for (int i = 0; i < plan.linesToRead; ++i) {
        LineRead read = co_await readLine(reader, plan.limit);
        if (read.ec) {
            check(read.ec == asio::error::eof, "the stream ends cleanly");
            check(read.line.empty(), "no line on error");
            streamEnded = true;
            break;
        }
        checkLine(read, plan);
        out += read.line;
    }
    if (streamEnded) {
        // Only an unterminated tail, shorter than any limit, may be lost with the error.
        check(plan.payload.starts_with(out), "the lines are the stream's start, in order");
        const std::string_view tail = plan.payload.substr(out.size());
        check(tail.find('\n') == std::string_view::npos, "the stream ended without a line feed");
        check(tail.size() < plan.limit, "the unterminated tail is shorter than the limit");
        check(heldBytes(reader).empty(), "nothing held after the end");
    } else {
        out += heldBytes(reader);
        releaseBuffer(reader);
        char chunk[4096];
        for (;;) {
            auto [ec, n] = co_await reader.stream->socket.async_read_some(asio::buffer(chunk), useTuple);
            if (ec) {
                check(ec == asio::error::eof, "the stream ends cleanly");
                break;
            }
            out.append(chunk, n);
        }
        check(out == plan.payload, "every byte comes out once, in order");
    }
    done = true;
}

void closeAbortively(Socket& socket)
{
    // A reset instead of a close handshake leaves no TIME_WAIT behind, so
    // a long run does not use up the loopback's ports.
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// Other programs on the machine may hold every free port for a moment;
// that is no fault of the reader, so such a connect is tried again. A
// connect cut short by a signal (the fuzzer's own timers) still completes
// in the kernel and leaves a connection in the backlog: the one accepted
// is checked to be the writer's, and any other is closed.
void connectPair(Loopback& loopback, Socket& writer, Socket& readerSide)
{
    std::error_code ec;
    { Socket stale(loopback.io); stale.connect(loopback.endpoint, ec); stale.close(ec); }
    for (int attempt = 0; attempt < 200; ++attempt) {
        writer.connect(loopback.endpoint, ec);
        if (!ec) break;
        std::fprintf(stderr, "connect over loopback: %s\n", ec.message().c_str());
        std::error_code ignored;
        writer.close(ignored);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    check(!ec, "connect over loopback");
    const Endpoint writerEnd = writer.local_endpoint(ec);
    check(!ec, "the writer's own address");
    for (;;) {
        loopback.acceptor.accept(readerSide, ec);
        check(!ec, "accept over loopback");
        std::error_code peerError;
        if (readerSide.remote_endpoint(peerError) == writerEnd && !peerError) return;
        std::fprintf(stderr, "accept over loopback: a stale connection, closed\n");
        closeAbortively(readerSide);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Loopback loopback;
    Plan plan;
    if (!makePlan(fuzzing::asText(data, size), plan)) return -1;  // too short to say anything: not kept

    std::error_code ec;
    Socket writer(loopback.io);
    Stream readerStream(loopback.io.get_executor());
    Socket& readerSide = readerStream.socket;
    connectPair(loopback, writer, readerSide);
    writer.set_option(asio::ip::tcp::no_delay(true), ec);

    LineReader reader{&readerStream};
    bool readerDone = false;
    asio::co_spawn(loopback.io, receive(reader, plan, readerDone), asio::detached);
    asio::co_spawn(loopback.io, sendChunks(writer, readerSide, plan, readerDone), asio::detached);
    loopback.io.restart();
    loopback.io.run();
    check(readerDone, "the reader finished");

    closeAbortively(writer);
    closeAbortively(readerSide);
    return 0;
}
