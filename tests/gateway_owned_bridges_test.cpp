// A tunnel owns its bridges: when it ends, every bridge of it ends with it,
// reset on both sides, over plain http and https alike. The tenant is
// played by the test over the protocol and keeps its data connections
// open, so nothing but the gateway ends a bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/local_gateway.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"
#include "support/visitors.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);

struct SchemeCase {
    std::string name;
    Scheme scheme;
};

class OwnedBridgesTest : public ::testing::TestWithParam<SchemeCase> {
protected:
    void TearDown() override
    {
        if (!tokensFile.empty()) ::unlink(tokensFile.c_str());
    }

    std::string tokensFile;
    SchemeGateway gateway;
};

// A tunnel of the tenant's own, with `token`, as the client would register it.
OwnedFd registerWithToken(int controlPort, const std::string& name, const std::string& token)
{
    OwnedFd control(connectLoopback(controlPort));
    sendAll(control.fd, "REGISTER " + name + " token=" + token + "\n");
    EXPECT_EQ(readLineFd(control.fd, patience), "SUCCESS " + name + "\n");
    return control;
}

// The request head as the tenant's data connection brings it.
std::string readHead(int fd)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = readExactly(fd, 1, patience);
        if (byte.empty()) break;
        head += byte;
    }
    return head;
}

// A token removed by a reload ends its tunnel: the tenant's upgraded
// connection, its close-delimited answer and its answer with a length,
// each under way, are reset within a second, and nothing the tenant sends
// after its end reaches a visitor.
TEST_P(OwnedBridgesTest, TokenRemovedResetsTheBridgesOfItsTunnel)
{
    struct UnderWay {
        const char* name;
        std::string extraHeaders;  // of the request
        std::string answerStart;   // what the tenant sends before the reload
    };
    const std::vector<UnderWay> cases{
        {"upgraded", "Connection: Upgrade\r\nUpgrade: websocket\r\n",
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nframes"},
        {"close-delimited", "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe start"},
        {"with-a-length", "", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe start"},
    };
    char path[] = "/tmp/gateway-tokens-XXXXXX";
    {
        OwnedFd file(::mkstemp(path));
        ASSERT_GE(file.fd, 0);
    }
    tokensFile = path;
    std::string tokens = "tvt_kept\n";
    for (const auto& c : cases) tokens += std::string("tvt_") + c.name + "\n";
    std::ofstream(path) << tokens;
    ASSERT_EQ(gateway.start(GetParam().scheme, {"-tokens-file", path}), "");
    const int controlPort = gateway.running.controlPort;

    struct Bridge {
        OwnedFd control, data;
        Visitor visitor;
    };
    std::vector<Bridge> bridges;
    for (const auto& c : cases) {
        OwnedFd control = registerWithToken(controlPort, c.name, std::string("tvt_") + c.name);
        Visitor visitor = gateway.visitor("127.0.0.1", c.name);
        ASSERT_TRUE(visitor.ready()) << c.name;
        ASSERT_TRUE(visitor.send("GET / HTTP/1.1\r\nHost: " + gateway.host(c.name) + "\r\n" + c.extraHeaders + "\r\n"));
        OwnedFd data = acceptAnnounced(controlPort, control.fd);
        ASSERT_NE(readHead(data.fd), "") << c.name;
        ASSERT_TRUE(sendAll(data.fd, c.answerStart));
        ASSERT_EQ(visitor.readExactly(c.answerStart.size(), patience), c.answerStart) << c.name;
        bridges.push_back(Bridge{std::move(control), std::move(data), std::move(visitor)});
    }

    std::ofstream(path, std::ios::trunc) << "tvt_kept\n";
    ASSERT_EQ(::kill(gateway.running.process.pid, SIGHUP), 0);
    ASSERT_TRUE(waitForCount(gateway.running.process, "its token is no longer in the tokens file", cases.size(),
                             patience, true))
        << gateway.running.process.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        sendAll(bridges[i].data.fd, "sent after the end");
        const Drained rest = bridges[i].visitor.readUntilClose(scaled(1s));
        EXPECT_FALSE(rest.timedOut) << cases[i].name << ": still open a second after its tunnel ended";
        EXPECT_FALSE(rest.eof) << cases[i].name << ": closed in order, as if the answer were whole";
        EXPECT_EQ(rest.bytes, "") << cases[i].name;
    }
}

INSTANTIATE_TEST_SUITE_P(Gateway, OwnedBridgesTest,
                         ::testing::Values(SchemeCase{"Http", Scheme::http}, SchemeCase{"Https", Scheme::https}),
                         CaseName());

}  // namespace
