// Tenants kept apart on one public connection: the real gateway and real
// tunnel clients, each bridging to a local server of the test's own, one
// of which misbehaves. Visitors come straight to the public port and
// through a real nginx (Debian's nginx-light) that keeps its connections
// to the gateway alive and sends many visitors' requests over one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/local_gateway.hpp"
#include "support/local_site.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);
const std::string nginxPath = "/usr/sbin/nginx";

std::string answer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the misbehaving tenant writes after its own answer: an answer made
// up for whoever asks next on the connection.
const std::string forged = "HTTP/1.1 200 OK\r\nSet-Cookie: session=chosen-by-a\r\nContent-Length: 18\r\n\r\n"
                           "FORGED-BY-TENANT-A";

struct Answer {
    std::string head;
    std::string body;
};

// One answer with a Content-Length, read as a visitor reads it; "(none)"
// in the head when it did not come whole.
Answer readAnswer(int fd)
{
    Answer out;
    for (;;) {
        const std::string line = readLineFd(fd, patience);
        if (line.empty()) return Answer{"(none)" + out.head, {}};
        out.head += line;
        if (line == "\r\n") break;
    }
    std::smatch match;
    std::regex_search(out.head, match, std::regex("\r\nContent-Length: (\\d+)\r\n", std::regex::icase));
    const std::size_t length = match.empty() ? 0 : std::stoul(match[1]);
    out.body = readExactly(fd, length, patience);
    return out;
}

// The local servers' answers: each names the tunnel and the path asked.
void answerWithPath(int conn, const std::string& head, const std::string& tunnel)
{
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    sendAll(conn, answer(tunnel + " " + path));
}

// nginx in front of the gateway's public port, as the README sets it up:
// HTTP/1.1 to the gateway over kept-alive connections, Host unchanged
// but for the gateway's port.
Process startNginx(const std::string& directory, int port, int gatewayPort)
{
    const std::string conf = directory + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << directory
                        << "/nginx.pid;\nerror_log " << directory << "/error.log warn;\n"
                        << "events { worker_connections 64; }\nhttp {\n    access_log off;\n"
                        << "    client_body_temp_path " << directory << "/body;\n    proxy_temp_path " << directory
                        << "/proxy;\n    fastcgi_temp_path " << directory << "/fastcgi;\n    uwsgi_temp_path "
                        << directory << "/uwsgi;\n    scgi_temp_path " << directory << "/scgi;\n"
                        << "    upstream gateway { server 127.0.0.1:" << gatewayPort << "; keepalive 4; }\n"
                        << "    server {\n        listen 127.0.0.1:" << port << ";\n"
                        << "        location / {\n            proxy_pass http://gateway;\n"
                        << "            proxy_http_version 1.1;\n            proxy_set_header Connection \"\";\n"
                        << "            proxy_set_header Host $host:" << gatewayPort << ";\n"
                        << "            proxy_buffering off;\n        }\n    }\n}\n";
    return startProgram(nginxPath, {"-p", directory, "-e", directory + "/error.log", "-c", conf});
}

bool acceptsWithin(int port)
{
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        OwnedFd probe(connectLoopback(port));
        if (probe.fd >= 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

enum class Front { direct, nginx };

class TenantsTest : public ::testing::TestWithParam<Front> {
protected:
    void TearDown() override
    {
        stopProgram(nginx);
        for (auto& client : clients) stopProgram(client);
        stopProgram(gateway);
        if (!directory.empty()) std::system(("rm -rf " + directory).c_str());
    }

    void startGateway()
    {
        LocalGateway started = startLocalGateway();
        gateway = std::move(started.process);
        controlPort = started.controlPort, publicPort = started.publicPort;
        ASSERT_GT(publicPort, 0) << gateway.err;
        frontPort = publicPort;
        if (GetParam() == Front::direct) return;
        ASSERT_EQ(::access(nginxPath.c_str(), X_OK), 0) << nginxPath << " is missing (scripts/setup --tests)";
        char name[] = "/tmp/tenants-nginx-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        directory = name;
        frontPort = freePort();
        nginx = startNginx(directory, frontPort, publicPort);
        ASSERT_TRUE(acceptsWithin(frontPort)) << nginx.err;
    }

    void startClient(const std::string& subdomain, const LocalSite& site)
    {
        clients.push_back(startProgram(TUNNEL_BINARY, {"-gateway", "127.0.0.1:" + std::to_string(controlPort),
                                                       "-subdomain", subdomain, std::to_string(site.port())}));
        ASSERT_TRUE(waitForOutput(clients.back(), "Forwarding", patience)) << clients.back().out;
    }

    std::string get(const std::string& target, const std::string& name) const
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + name + ".localhost:" + std::to_string(frontPort) + "\r\n\r\n";
    }

    Process gateway, nginx;
    std::vector<Process> clients;
    std::string directory;
    int controlPort = 0, publicPort = 0, frontPort = 0;
};

TEST_P(TenantsTest, ForgedAnswerAfterTheAnswerReachesNoVisitor)
{
    // The misbehaving server keeps its connection open after the forged
    // answer, until the tunnel's bridge to it ends.
    LocalSite evilSite([](int conn, const std::string&) {
        sendAll(conn, answer("evil") + forged);
        readUntilClose(conn, patience);
    });
    // Both keep their connections open after answering: a tunnel that
    // closes its end ends the visitor's connection too.
    LocalSite victimSite([](int conn, const std::string& head) {
        answerWithPath(conn, head, "victim-b");
        readUntilClose(conn, patience);
    });
    startGateway();
    startClient("evil-a", evilSite);
    startClient("victim-b", victimSite);
    // Straight to the gateway, one visitor connection for all; behind
    // nginx, one visitor after another, which nginx sends over one
    // kept-alive connection to the gateway. (The local servers take one
    // request per connection: the tunnels take turns.)
    OwnedFd shared(connectLoopback(frontPort));
    for (const std::string name : {"evil-a", "victim-b", "evil-a", "victim-b"}) {
        OwnedFd own(GetParam() == Front::nginx ? connectLoopback(frontPort) : -1);
        const int visitor = GetParam() == Front::nginx ? own.fd : shared.fd;
        sendAll(visitor, get("/account", name));
        const Answer got = readAnswer(visitor);
        EXPECT_EQ(got.head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << name;
        EXPECT_EQ(got.head.find("chosen-by-a"), std::string::npos) << name;
        EXPECT_EQ(got.body, name == "evil-a" ? "evil" : "victim-b /account");
    }
    const auto heads = victimSite.requests();
    ASSERT_EQ(heads.size(), 2u);
    for (const auto& head : heads) {
        EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"), std::string::npos)
            << head;
    }
}

// A 100 with a length, which a proxy in front could take for the whole
// answer (nginx 1.22 does) and pool the connection for the next visitor,
// whoever they visit. The misbehaving server holds its forged answer back
// until the bridge to it learns no request follows: on a pooled
// connection, when the next visitor's request has come.
TEST_P(TenantsTest, ContinueWithALengthLeavesTheNextVisitorTheirOwnAnswer)
{
    LocalSite evilSite([](int conn, const std::string&) {
        sendAll(conn, "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n");
        readUntilClose(conn, patience);
        sendAll(conn, forged);
    });
    LocalSite victimSite([](int conn, const std::string& head) {
        answerWithPath(conn, head, "victim-b");
        readUntilClose(conn, patience);
    });
    startGateway();
    startClient("evil-a", evilSite);
    startClient("victim-b", victimSite);
    for (const std::string name : {"evil-a", "victim-b", "evil-a", "victim-b"}) {
        OwnedFd visitor(connectLoopback(frontPort));
        sendAll(visitor.fd, get("/account", name));
        const Answer got = readAnswer(visitor.fd);
        EXPECT_EQ(got.head.find("FORGED"), std::string::npos) << name;
        EXPECT_EQ(got.body.find("FORGED"), std::string::npos) << name;
        if (name == "evil-a") {
            EXPECT_EQ(got.head.substr(0, got.head.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
        } else {
            EXPECT_EQ(got.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
            EXPECT_EQ(got.body, "victim-b /account");
        }
    }
    EXPECT_EQ(victimSite.requests().size(), 2u);
}

TEST_P(TenantsTest, UpgradeAnswered200LeavesTheNextRequestRouted)
{
    LocalSite evilSite([](int conn, const std::string&) { sendAll(conn, answer("no upgrade")); });
    LocalSite victimSite([](int conn, const std::string& head) { answerWithPath(conn, head, "victim-b"); });
    startGateway();
    startClient("evil-a", evilSite);
    startClient("victim-b", victimSite);
    OwnedFd first(connectLoopback(frontPort));
    const std::string upgrade = get("/ws", "evil-a");
    sendAll(first.fd, upgrade.substr(0, upgrade.size() - 2) + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_EQ(readAnswer(first.fd).body, "no upgrade");
    OwnedFd second(connectLoopback(frontPort));
    const std::string inbox = get("/inbox", "victim-b");
    sendAll(second.fd, inbox.substr(0, inbox.size() - 2) + "Cookie: session=VICTIM-SECRET-7f3a\r\n\r\n");
    EXPECT_EQ(readAnswer(second.fd).body, "victim-b /inbox");
    EXPECT_EQ(evilSite.requests().size(), 1u);
    const auto heads = victimSite.requests();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("Cookie: session=VICTIM-SECRET-7f3a\r\n"), std::string::npos);
    EXPECT_NE(heads[0].find("X-Forwarded-Proto: http\r\n"), std::string::npos);
}

TEST_P(TenantsTest, PipelinedRequestsForTwoTunnelsAnswerInOrder)
{
    LocalSite aliceSite([](int conn, const std::string& head) { answerWithPath(conn, head, "alice"); });
    LocalSite bobSite([](int conn, const std::string& head) { answerWithPath(conn, head, "bob"); });
    startGateway();
    startClient("alice", aliceSite);
    startClient("bob", bobSite);
    // The local servers take one request per connection: each request is
    // for the other tunnel than the one before.
    OwnedFd visitor(connectLoopback(frontPort));
    const std::vector<std::pair<std::string, std::string>> asked{
        {"alice", "/1"}, {"bob", "/2"}, {"alice", "/3"}, {"bob", "/4"}, {"alice", "/5"}};
    std::string all;
    for (const auto& [name, path] : asked) all += get(path, name);
    sendAll(visitor.fd, all);
    for (const auto& [name, path] : asked) EXPECT_EQ(readAnswer(visitor.fd).body, name + " " + path);
    for (const auto& head : aliceSite.requests()) EXPECT_NE(head.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos);
    for (const auto& head : bobSite.requests()) EXPECT_NE(head.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Gateway, TenantsTest, ::testing::Values(Front::direct, Front::nginx),
                         [](const ::testing::TestParamInfo<Front>& info) {
                             return std::string(info.param == Front::direct ? "Direct" : "ThroughNginx");
                         });

}  // namespace
