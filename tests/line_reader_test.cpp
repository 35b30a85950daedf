// The line reader over a real loopback connection, with the peer writing in
// chunks that do and do not line up with lines and with the reader's buffer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "shared/line_reader.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"

namespace {

using testing_support::PrintTo;

using namespace std::chrono_literals;
using tunnel::LineRead;
using tunnel::LineReader;
using tunnel::Task;

// Cuts the text into consecutive pieces of `size` bytes, the last one shorter when it does not
// divide evenly: chunked("partial", 3) gives "par", "tia", "l". Empty text gives no chunks at all.
// `size` must not be 0, or the loop would never advance.
std::vector<std::string> chunked(const std::string& text, std::size_t size)
{
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += size) chunks.push_back(text.substr(at, size));
    return chunks;
}

// Makes one read per limit, in order and on the same reader, so that what one read leaves behind
// is what the next one starts with. An error does not end the loop; it is recorded in its own
// entry, which keeps the result as long as `limits`. The reader is held by reference and must
// outlive the coroutine.
Task<std::vector<LineRead>> readLines(LineReader& reader, std::vector<std::size_t> limits)
{
    std::vector<LineRead> reads;
    for (auto limit : limits) reads.push_back(co_await tunnel::readLine(reader, limit));
    co_return reads;
}

// The largest std::size_t, so no line in these tests can reach it.
constexpr std::size_t noLimit = std::string::npos;

class LineReaderTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The far end goes to the stream under test, while the near end stays a plain descriptor
        // that the tests write to with blocking calls. release() hands over ownership: from here
        // TearDown closes `peer`, and the stream closes the other.
        testing_support::SocketPair pair = testing_support::loopbackPair();
        ASSERT_TRUE(pair.far) << "no loopback connection";
        peer = pair.near.release();
        std::error_code ec;
        stream.socket.assign(asio::ip::tcp::v4(), pair.far.release(), ec);
        ASSERT_FALSE(ec) << ec.message();
        // Each chunk leaves as a segment of its own.
        int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void TearDown() override
    {
        // Join before closing, since the writer thread still uses `peer`. A std::thread destroyed
        // while joinable would also terminate the whole program.
        if (writer.joinable()) writer.join();
        if (peer >= 0) ::close(peer);
    }

    // Writes from another thread, pausing between chunks so that the reader
    // sees them arrive one by one; a large chunk may block until read.
    void writeChunks(std::vector<std::string> chunks, bool endAfter = false)
    {
        // The chunks are moved into the thread, as it runs on after this call returns. Call this
        // once per test: assigning to a thread that is still joinable terminates the program.
        writer = std::thread([this, chunks = std::move(chunks), endAfter] {
            for (const auto& chunk : chunks) {
                testing_support::sendAll(peer, chunk);
                std::this_thread::sleep_for(2ms);
            }
            // Ends only the sending side, after every chunk, so the reader meets an orderly end of
            // stream while the descriptor stays open for TearDown.
            if (endAfter) ::shutdown(peer, SHUT_WR);
        });
    }

    // Writes now, before anything is read, so that one read takes it all.
    void writeNow(const std::string& data) { ASSERT_TRUE(testing_support::sendAll(peer, data)); }

    // Runs the coroutine to its end on this thread, for at most 20 seconds. `reads` stays unset
    // until the completion handler has run, which tells a stalled reader from one that finished.
    // An exception in the coroutine shows up as an empty vector, so tests check the count before
    // indexing.
    std::vector<LineRead> read(std::vector<std::size_t> limits)
    {
        std::optional<std::vector<LineRead>> reads;
        asio::co_spawn(io, readLines(reader, std::move(limits)),
                       [&](std::exception_ptr, std::vector<LineRead> r) { reads = std::move(r); });
        // A context that ran out of work stays stopped; without the restart, the second read in a
        // test would return at once with nothing done.
        io.restart();
        io.run_for(20s);
        if (!reads) {
            ADD_FAILURE() << "the reader did not finish";
            return {};
        }
        return *reads;
    }

    // Stands in an error entry when read() came back empty, so front() is never called on an empty
    // vector.
    LineRead readOne(std::size_t limit = noLimit)
    {
        auto reads = read({limit});
        return reads.empty() ? LineRead{asio::error::timed_out, "", false} : reads.front();
    }

    // The order matters: the stream needs the context's executor and the reader points at the
    // stream, so each is built after, and destroyed before, what it depends on. One reader serves
    // the whole test, carrying its held bytes from one read() to the next.
    asio::io_context io;
    tunnel::Stream stream{io.get_executor()};
    LineReader reader{&stream};
    int peer = -1;
    std::thread writer;
};

// ---------------------------------------------------------------------------
// Lines come back whole, however the bytes were cut up on the way.

struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // together, every byte written
};

class ChunkingTest : public LineReaderTest, public testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkingTest, ReturnsEachLineWhole)
{
    const ChunkCase& c = GetParam();
    writeChunks(c.chunks);
    // One unlimited read per expected line; asking for more would wait for bytes that never come.
    auto reads = read(std::vector<std::size_t>(c.lines.size(), noLimit));
    ASSERT_EQ(reads.size(), c.lines.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_FALSE(reads[i].ec) << "line " << i << ": " << reads[i].ec.message();
        EXPECT_TRUE(reads[i].complete) << "line " << i;
        EXPECT_EQ(reads[i].line, c.lines[i]) << "line " << i;
    }
    EXPECT_EQ(tunnel::heldBytes(reader), "");
}

// With its line feed a4095 is 4096 bytes long and a4096 is 4097, which puts the line feed on
// either side of the 4096 mark.
const std::string a4095(4095, 'a');
const std::string a4096(4096, 'a');
const std::string x100k(100 * 1024, 'x');
const std::string y10000(10000, 'y');

INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkingTest,
    testing::Values(
        ChunkCase{"ByteByByte", chunked("hello\r\n", 1), {"hello\r\n"}},
        ChunkCase{"SeveralLinesOneWrite", {"a\nbb\n\nccc\n"}, {"a\n", "bb\n", "\n", "ccc\n"}},
        ChunkCase{"LineSplitAcrossWrites", {"SUCC", "ESS x", "\n"}, {"SUCCESS x\n"}},
        ChunkCase{"LinesStraddleWrites", {"a\nb", "b\nc", "c\n"}, {"a\n", "bb\n", "cc\n"}},
        ChunkCase{"LineFeedAlone", {"abc", "\n", "\n"}, {"abc\n", "\n"}},
        ChunkCase{"LineFillsTheBuffer", chunked(a4095 + "\n" + "bbbbbbbbbb\n", 1000), {a4095 + "\n", "bbbbbbbbbb\n"}},
        ChunkCase{"LineFeedJustPastTheBuffer", {a4096, "\nnext\n"}, {a4096 + "\n", "next\n"}},
        ChunkCase{"LineFeedJustPastTheBufferOneWrite", {a4096 + "\nnext\n"}, {a4096 + "\n", "next\n"}},
        ChunkCase{"OddChunksAcrossSeveralBuffers", chunked(y10000 + "\nz\n", 777), {y10000 + "\n", "z\n"}},
        ChunkCase{"HundredKilobyteLine", {x100k + "\nnext\n"}, {x100k + "\n", "next\n"}},
        ChunkCase{"HundredKilobyteLineInChunks", chunked(x100k + "\n", 30000), {x100k + "\n"}}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// What arrived beyond a line stays in the reader for the next read.

TEST_F(LineReaderTest, KeepsBytesBeyondTheLine)
{
    writeNow("first\nsecond\npartial");
    EXPECT_EQ(readOne().line, "first\n");
    EXPECT_EQ(tunnel::heldBytes(reader), "second\npartial");
    EXPECT_EQ(readOne().line, "second\n");
    EXPECT_EQ(tunnel::heldBytes(reader), "partial");
    // The line feed comes in a later write than the line's start, so the read must join the held
    // "partial" with fresh bytes from the socket.
    writeNow(" end\nmore");
    EXPECT_EQ(readOne().line, "partial end\n");
    EXPECT_EQ(tunnel::heldBytes(reader), "more");
}

TEST_F(LineReaderTest, ReadsOnAfterTheBufferIsReleased)
{
    writeNow("a\n");
    EXPECT_EQ(readOne().line, "a\n");
    tunnel::releaseBuffer(reader);
    EXPECT_EQ(tunnel::heldBytes(reader), "");
    writeNow("b\n");
    EXPECT_EQ(readOne().line, "b\n");
}

// ---------------------------------------------------------------------------
// The end of the stream before a line feed is an error, not a short line.

struct EndCase {
    const char* name;
    std::string before;     // written before the end
    std::string firstLine;  // read successfully before the error, if any
};

class EndTest : public LineReaderTest, public testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, EndOfStreamIsEof)
{
    writeChunks(chunked(GetParam().before, 3), true);
    // A case that expects a line needs two reads, one for the line and one for the error.
    // "one\ntwo" is sent as "one", "\ntw", "o": the first read gives "one\n", the second meets the
    // end after "two".
    std::vector<std::size_t> limits(GetParam().firstLine.empty() ? 1 : 2, noLimit);
    auto reads = read(limits);
    ASSERT_EQ(reads.size(), limits.size());
    if (!GetParam().firstLine.empty()) {
        EXPECT_FALSE(reads.front().ec);
        EXPECT_EQ(reads.front().line, GetParam().firstLine);
    }
    EXPECT_EQ(reads.back().ec, asio::error::eof);
    // The bytes of the unfinished line are not handed out along with the error.
    EXPECT_EQ(reads.back().line, "");
}

INSTANTIATE_TEST_SUITE_P(Ends, EndTest,
                         testing::Values(EndCase{"NothingSent", "", ""},
                                         EndCase{"BytesWithoutLineFeed", "partial", ""},
                                         EndCase{"CarriageReturnOnly", "SUCCESS x\r", ""},
                                         EndCase{"AfterALine", "one\n", "one\n"},
                                         EndCase{"PartialAfterALine", "one\ntwo", "one\n"}),
                         testing_support::CaseName());

TEST_F(LineReaderTest, ResetBeforeLineFeedIsAnErrorWithNoBytes)
{
    writeNow("partial");
    // Lingering for zero seconds makes close() send a reset instead of the normal end of stream.
    linger abort{1, 0};  // close with a reset
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(peer);
    // Keeps TearDown from closing the same descriptor number again.
    peer = -1;
    auto read = readOne();
    EXPECT_TRUE(read.ec);
    // A broken connection must stay distinguishable from an orderly end; the exact error code is
    // left open.
    EXPECT_NE(read.ec, asio::error::eof);
    EXPECT_EQ(read.line, "");
}

// ---------------------------------------------------------------------------
// With a limit, at most `limit` bytes come back; without a line feed among
// them they are marked incomplete and the rest stays for the next read.

struct LimitCase {
    const char* name;
    std::string data;  // written at once
    std::size_t limit;
    std::string line;
    bool complete;
    // What stays in the reader; `line` and `held` together make up `data`.
    std::string held;
};

class LimitTest : public LineReaderTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, StopsAtTheLimit)
{
    const LimitCase& c = GetParam();
    writeNow(c.data);
    auto read = readOne(c.limit);
    EXPECT_FALSE(read.ec);
    EXPECT_EQ(read.line, c.line);
    EXPECT_EQ(read.complete, c.complete);
    EXPECT_EQ(tunnel::heldBytes(reader), c.held);
}

// The line feed counts towards the limit. With a limit of 3, "ab\ncd" gives the complete line
// "ab\n", but "abc\n" gives an incomplete "abc" and leaves the lone "\n" held.
INSTANTIATE_TEST_SUITE_P(Limits, LimitTest,
                         testing::Values(LimitCase{"LongerLine", "abcdefgh\n", 4, "abcd", false, "efgh\n"},
                                         LimitCase{"ShorterLine", "ab\ncd\n", 100, "ab\n", true, "cd\n"},
                                         LimitCase{"LineFeedIsTheLastByte", "ab\ncd", 3, "ab\n", true, "cd"},
                                         LimitCase{"LineFeedJustBeyond", "abc\n", 3, "abc", false, "\n"},
                                         LimitCase{"OneByte", "xy\n", 1, "x", false, "y\n"}),
                         testing_support::CaseName());

// The limit of 6000 cuts a line of 10001 bytes, so the second read returns the other 4000 and the
// line feed, as a complete line.
TEST_F(LineReaderTest, LimitBeyondTheBufferLeavesTheRestForTheNextRead)
{
    writeChunks({y10000 + "\n"});
    auto reads = read({6000, noLimit});
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].line, std::string(6000, 'y'));
    EXPECT_FALSE(reads[0].complete);
    EXPECT_EQ(reads[1].line, std::string(4000, 'y') + "\n");
    EXPECT_TRUE(reads[1].complete);
}

// The limit applies to the bytes gathered for the line, not to each arrival: three single bytes
// add up to "abc", and the next read goes on from "d".
TEST_F(LineReaderTest, LimitWithBytesArrivingOneByOne)
{
    writeChunks(chunked("abcdef\n", 1));
    auto reads = read({3, noLimit});
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].line, "abc");
    EXPECT_FALSE(reads[0].complete);
    EXPECT_EQ(reads[1].line, "def\n");
    EXPECT_TRUE(reads[1].complete);
}

}  // namespace
