// The deadlines of a bridge between a visitor and a tunnel, over plain
// http and https, with the real client and a local site that does what
// each row needs: a kept-alive connection idle after its answer, a request
// body that stops, an answer that never starts, a visitor that stops
// reading, and traffic slower than every deadline but steady, which goes
// on. Deadlines are set short and awaited with patience to spare.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/local_site.hpp"
#include "support/private_network.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"
#include "support/visitors.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(15s);

const std::string keptAliveAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// What the local server saw of its connection's end.
struct LocalEnd {
    std::mutex mutex;
    std::vector<Drained> endings;
    void add(const Drained& ending)
    {
        std::lock_guard lock(mutex);
        endings.push_back(ending);
    }
    std::vector<Drained> all()
    {
        std::lock_guard lock(mutex);
        return endings;
    }
};

class DeadlinesTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only); }

    void start(Scheme scheme, const std::vector<std::string>& options, SiteHandler handler)
    {
        site = std::make_unique<LocalSite>(std::move(handler));
        ASSERT_EQ(gateway.start(scheme, options), "");
        ASSERT_EQ(gateway.startTunnel(site->port()), "");
    }

    std::string head(const std::string& method, const std::string& extra = "") const
    {
        return method + " /x HTTP/1.1\r\nHost: " + gateway.host("site") + "\r\n" + extra + "\r\n";
    }

    SchemeGateway gateway;
    std::unique_ptr<LocalSite> site;
    LocalEnd local;
};

// Options for one deadline under test, short, and the others long.
std::vector<std::string> deadlines(const std::string& idle, const std::string& stall, const std::string& write)
{
    return {"-idle-timeout", idle, "-stall-timeout", stall, "-write-timeout", write};
}

struct SchemeCase {
    std::string name;
    Scheme scheme;
};

const auto bothSchemes = ::testing::Values(SchemeCase{"Http", Scheme::http}, SchemeCase{"Https", Scheme::https});

class DeadlineTest : public DeadlinesTest, public ::testing::WithParamInterface<SchemeCase> {};

// After its answer, a kept-alive connection that asks nothing more ends at
// the idle time, not the stall time, and the local server's with it.
TEST_P(DeadlineTest, KeptAliveConnectionIdleAfterItsAnswerIsClosed)
{
    start(GetParam().scheme, deadlines("1s", "120s", "120s"), [this](int conn, const std::string&) {
        sendAll(conn, keptAliveAnswer);
        local.add(readUntilClose(conn, 2 * patience));
    });
    Visitor visitor = gateway.visitor("127.0.0.3");
    ASSERT_TRUE(visitor.ready());
    ASSERT_TRUE(visitor.send(head("GET")));
    const Drained got = visitor.readUntilClose(patience);
    EXPECT_EQ(got.bytes, keptAliveAnswer);
    EXPECT_FALSE(got.timedOut) << "still open after " << patience.count() << " ms";
    site.reset();  // waits for the handler
    ASSERT_EQ(local.all().size(), 1u);
    EXPECT_FALSE(local.all()[0].timedOut) << "the local connection stayed open";
}

// A kept-alive visitor that waits between requests longer than the head
// time, but not the idle time, is served: the head time counts from the
// next head's first byte, not from the end of the answer before.
TEST_P(DeadlineTest, KeptAliveVisitorIdleLongerThanTheHeadTimeIsServed)
{
    ::setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "head=500ms", 1);
    start(GetParam().scheme, deadlines("10s", "120s", "120s"), [](int conn, const std::string&) {
        // Each request that comes on the local connection gets the answer.
        std::string pending;
        do {
            sendAll(conn, keptAliveAnswer);
            pending.clear();
            while (pending.find("\r\n\r\n") == std::string::npos) {
                const std::string byte = readExactly(conn, 1, patience);
                if (byte.empty()) return;
                pending += byte;
            }
        } while (true);
    });
    ::unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS");
    Visitor visitor = gateway.visitor("127.0.0.3");
    ASSERT_TRUE(visitor.ready());
    ASSERT_TRUE(visitor.send(head("GET")));
    EXPECT_EQ(visitor.readExactly(keptAliveAnswer.size(), patience), keptAliveAnswer);
    std::this_thread::sleep_for(2s);  // four head times
    ASSERT_TRUE(visitor.send(head("GET")));
    EXPECT_EQ(visitor.readExactly(keptAliveAnswer.size(), patience), keptAliveAnswer);
}

// A request body that stops moving is reset both ways at the stall time:
// the visitor gets a reset, not an answer, and the local server sees its
// connection end with the part of the body that came.
TEST_P(DeadlineTest, RequestBodyThatStopsIsResetBothWays)
{
    start(GetParam().scheme, deadlines("120s", "1s", "120s"),
          [this](int conn, const std::string&) { local.add(readUntilClose(conn, 2 * patience)); });
    Visitor visitor = gateway.visitor("127.0.0.3");
    ASSERT_TRUE(visitor.ready());
    ASSERT_TRUE(visitor.send(head("POST", "Content-Length: 1000\r\n") + std::string(10, 'b')));
    const Drained got = visitor.readUntilClose(patience);
    EXPECT_EQ(got.bytes, "");
    EXPECT_FALSE(got.timedOut) << "still open after " << patience.count() << " ms";
    EXPECT_FALSE(got.eof) << "ended in order, not reset";
    site.reset();
    ASSERT_EQ(local.all().size(), 1u);
    EXPECT_FALSE(local.all()[0].timedOut) << "the local connection stayed open";
    EXPECT_EQ(local.all()[0].bytes, std::string(10, 'b'));
}

// An answer owed that never starts is waited for the stall time: well past
// the idle time it is still open, and it ends later (reset, with nothing).
TEST_P(DeadlineTest, AnswerOwedWaitsTheStallTimeNotTheIdleTime)
{
    start(GetParam().scheme, deadlines("1s", "8s", "120s"),
          [this](int conn, const std::string&) { local.add(readUntilClose(conn, 2 * patience)); });
    Visitor visitor = gateway.visitor("127.0.0.3");
    ASSERT_TRUE(visitor.ready());
    ASSERT_TRUE(visitor.send(head("GET")));
    const Drained early = visitor.readUntilClose(3s);
    EXPECT_TRUE(early.timedOut) << "ended at the idle time";
    EXPECT_EQ(early.bytes, "");
    const Drained got = visitor.readUntilClose(patience);
    EXPECT_FALSE(got.timedOut) << "still open after the stall time";
    EXPECT_FALSE(got.eof) << "ended in order, not reset";
    EXPECT_EQ(got.bytes, "");
    site.reset();
    ASSERT_EQ(local.all().size(), 1u);
    EXPECT_FALSE(local.all()[0].timedOut) << "the local connection stayed open";
}

// A visitor that stops reading a large answer ends at the write time; with
// the idle and stall times far away, nothing else could end it.
TEST_P(DeadlineTest, VisitorThatStopsReadingEndsAtTheWriteTime)
{
    const UndoAtEnd buffers([] { return setSmallSocketBuffers(false); });
    ASSERT_EQ(setSmallSocketBuffers(true), "");
    constexpr std::size_t size = 8 << 20;
    start(GetParam().scheme, deadlines("120s", "120s", "1s"), [this](int conn, const std::string&) {
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        answer += std::string(size, 'a');
        sendAll(conn, answer);  // fails once the bridge is gone
        local.add(readUntilClose(conn, 2 * patience));
    });
    Visitor visitor = gateway.visitor("127.0.0.3");
    ASSERT_TRUE(visitor.ready());
    ASSERT_TRUE(visitor.send(head("GET")));
    std::this_thread::sleep_for(scaled(4s));  // reading nothing, well past the write time
    const Drained got = visitor.readUntilClose(patience);
    EXPECT_FALSE(got.timedOut) << "still open";
    EXPECT_LT(got.bytes.size(), size) << "the whole answer came: the write waited";
    site.reset();
    ASSERT_EQ(local.all().size(), 1u);
    EXPECT_FALSE(local.all()[0].timedOut) << "the local connection stayed open";
}

// Bytes that keep coming, each well within the deadlines but all of them
// over several times as long: the body goes up, the answer comes down,
// whole, and the connection ends in order.
TEST_P(DeadlineTest, SlowButSteadyTrafficIsNotCut)
{
    constexpr int pieces = 12;
    const std::string answerHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces) +
                                   "\r\nConnection: close\r\n\r\n";
    start(GetParam().scheme, deadlines("2s", "2s", "2s"), [answerHead](int conn, const std::string&) {
        const std::string body = readExactly(conn, pieces, 2 * patience);
        sendAll(conn, answerHead);
        for (const char byte : body) {
            std::this_thread::sleep_for(400ms);
            sendAll(conn, std::string(1, byte));
        }
    });
    Visitor visitor = gateway.visitor("127.0.0.3");
    ASSERT_TRUE(visitor.ready());
    ASSERT_TRUE(visitor.send(head("POST", "Content-Length: " + std::to_string(pieces) + "\r\n")));
    const std::string body = "steady bytes";
    for (int i = 0; i < pieces; ++i) {
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(visitor.send(body.substr(i, 1))) << i;
    }
    const Drained got = visitor.readUntilClose(patience);
    EXPECT_EQ(got.bytes, answerHead + body);
    EXPECT_TRUE(got.eof);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, DeadlineTest, bothSchemes, CaseName{});

}  // namespace
