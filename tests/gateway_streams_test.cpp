// What the gateway holds for visitors, counted in its descriptors
// (/proc/PID/fd) and the client's: https connections past the connection
// cap under a low open-files limit, and visitors that hang up in the middle
// of a request body, over plain http and https. In the private network all
// of 127/8 is the loopback, so the test is many visitors at once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/local_site.hpp"
#include "support/private_network.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"
#include "support/visitors.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);

// The deadlines of unfinished connections set far beyond the test's
// patience, so that only the cap can close a connection the test sees closed.
class LongOpeningDeadlines {
public:
    LongOpeningDeadlines() { ::setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "first-byte=300s,head=300s", 1); }
    ~LongOpeningDeadlines() { ::unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS"); }
};

class StreamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
        ASSERT_EQ(exampleTls().problem, "");
    }
    SchemeGateway gateway;
};

// --- The connection cap over https --------------------------------------------

// What each connection that fills the cap has done.
enum class Holder { silent, inHandshake, established };

struct CapCase {
    std::string name;
    Holder holder;
};

class HttpsCapTest : public StreamsTest, public ::testing::WithParamInterface<CapCase> {};

// The first bytes of a TLS record holding a ClientHello: the handshake
// waits for the rest.
const std::string handshakeStart = "\x16\x03\x01";

// With an open-files limit of 256 the gateway takes 192 connections at
// most; however those connections stand, each one past them is closed at
// once, no accept ever fails for want of a descriptor, and once they go a
// visitor is served again.
TEST_P(HttpsCapTest, ConnectionsPastTheCapAreClosedAndServingGoesOn)
{
    const CapCase& c = GetParam();
    {
        LongOpeningDeadlines deadlines;
        ASSERT_EQ(gateway.start(Scheme::https, {"-max-connections", "100000"}, 64, 256), "");
    }
    const std::string& log = gateway.running.process.err;
    std::smatch cap;
    ASSERT_TRUE(std::regex_search(log, cap, std::regex("At most (\\d+) connections open at once"))) << log;
    const int most = std::stoi(cap[1]);
    ASSERT_EQ(most, 192);
    const int pid = gateway.running.process.pid;
    const int idle = descriptorCount(pid);

    // Four addresses, each within its share of unfinished connections.
    std::vector<OwnedFd> raw;
    std::vector<Visitor> established;
    for (int i = 0; i < most; ++i) {
        const std::string source = "127.0.0." + std::to_string(10 + i % 4);
        if (c.holder == Holder::established) {
            established.push_back(gateway.visitor(source, ""));
            ASSERT_TRUE(established.back().ready()) << "handshake " << i;
            continue;
        }
        raw.push_back(connectFrom(source, gateway.port()));
        ASSERT_TRUE(raw.back()) << i;
        if (c.holder == Holder::inHandshake) {
            ASSERT_TRUE(sendAll(raw.back().fd, handshakeStart));
        }
    }
    if (!raw.empty()) {
        EXPECT_TRUE(stillOpen(raw));
    }
    EXPECT_EQ(awaitDescriptors(pid, idle + most), idle + most);

    for (int i = 0; i < 16; ++i) {
        OwnedFd over = connectFrom("127.0.0.20", gateway.port());
        ASSERT_TRUE(over);
        sendAll(over.fd, handshakeStart);
        const Drained ending = readUntilClose(over.fd, patience);
        ASSERT_FALSE(ending.timedOut) << "connection " << most + 1 + i << " was held";
        EXPECT_EQ(ending.bytes, "");
    }
    EXPECT_LE(descriptorCount(pid), 256);
    ASSERT_TRUE(waitForOutput(gateway.running.process, "Connection cap reached", patience, true)) << log;
    EXPECT_EQ(log.find("Accepting on"), std::string::npos) << log;

    raw.clear();
    established.clear();
    EXPECT_EQ(awaitDescriptors(pid, idle), idle) << "descriptors left after the visitors went";
    const Drained answer = gateway.visit("127.0.0.21", "GET / HTTP/1.1\r\nHost: " + gateway.host("nobody") + "\r\n\r\n");
    EXPECT_EQ(answer.bytes.substr(0, answer.bytes.find("\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(answer.eof);
    EXPECT_EQ(log.find("Accepting on"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Streams, HttpsCapTest,
                         ::testing::Values(CapCase{"Silent", Holder::silent},
                                           CapCase{"InHandshake", Holder::inHandshake},
                                           CapCase{"Established", Holder::established}),
                         CaseName{});

// --- Visitors gone in the middle of a body --------------------------------------

enum class HangUp { close, closeNotify, reset };

struct HangUpCase {
    std::string name;
    Scheme scheme;
    HangUp how;  // over TLS, close is a bare close, without close_notify
};

class HangUpTest : public StreamsTest, public ::testing::WithParamInterface<HangUpCase> {};

// Twenty visitors in turn promise a body, send part of it and go. Each
// time the local server sees its connection end (the client closed it, as
// the gateway reset the bridge): a local server that keeps its side open
// holds nothing up. Then the gateway and the client have no descriptor
// more than before.
TEST_P(HangUpTest, NothingStaysOpenForAVisitorGoneMidBody)
{
    const HangUpCase& c = GetParam();
    ASSERT_EQ(gateway.start(c.scheme), "");
    std::mutex mutex;
    std::vector<Drained> endings;
    std::vector<OwnedFd> keptOpen;  // the local server's side, never closed by it
    LocalSite site([&](int conn, const std::string&) {
        Drained ending = readUntilClose(conn, 2 * patience);
        std::lock_guard lock(mutex);
        endings.push_back(ending);
        keptOpen.emplace_back(::dup(conn));
    });
    ASSERT_EQ(gateway.startTunnel(site.port()), "");
    auto ended = [&] {
        std::lock_guard lock(mutex);
        return endings.size();
    };
    const int gatewayPid = gateway.running.process.pid;
    const int clientPid = gateway.client.pid;
    const int gatewayBefore = descriptorCount(gatewayPid);
    const int clientBefore = descriptorCount(clientPid);

    const std::string request = "POST /upload HTTP/1.1\r\nHost: " + gateway.host("site") +
                                "\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x');
    for (std::size_t i = 0; i < 20; ++i) {
        Visitor visitor = gateway.visitor("127.0.0." + std::to_string(10 + i));
        ASSERT_TRUE(visitor.ready()) << i;
        ASSERT_TRUE(visitor.send(request)) << i;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (site.requests().size() < i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(site.requests().size(), i + 1) << "the request did not reach the local server";
        if (c.how == HangUp::reset) visitor.reset();
        if (c.how == HangUp::closeNotify) visitor.closeNotify();
        if (c.how == HangUp::close) visitor.close();
        const auto endDeadline = std::chrono::steady_clock::now() + patience;
        while (ended() < i + 1 && std::chrono::steady_clock::now() < endDeadline) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(ended(), i + 1) << "visitor " << i << ": the local connection stayed open";
    }
    {
        std::lock_guard lock(mutex);
        for (const Drained& ending : endings) EXPECT_FALSE(ending.timedOut);
    }
    EXPECT_EQ(awaitDescriptors(gatewayPid, gatewayBefore), gatewayBefore) << "the gateway's descriptors";
    EXPECT_EQ(awaitDescriptors(clientPid, clientBefore), clientBefore) << "the client's descriptors";
}

INSTANTIATE_TEST_SUITE_P(Streams, HangUpTest,
                         ::testing::Values(HangUpCase{"CloseOverHttp", Scheme::http, HangUp::close},
                                           HangUpCase{"ResetOverHttp", Scheme::http, HangUp::reset},
                                           HangUpCase{"CloseNotifyOverHttps", Scheme::https, HangUp::closeNotify},
                                           HangUpCase{"BareCloseOverHttps", Scheme::https, HangUp::close},
                                           HangUpCase{"ResetOverHttps", Scheme::https, HangUp::reset}),
                         CaseName{});

}  // namespace
