// The gateway's https side through the real gateway, with a CA made at
// test time: what curl (trusting that CA alone) gets over https, the
// redirects from plain http, the start-up checks of the certificate and
// key, their dates, reloading them on SIGHUP, what the TLS handshake
// allows, and the share of its address an unfinished handshake holds. The
// program runs in a private network, where all of 127/8 is the loopback:
// several visitors' addresses at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/client_output.hpp"
#include "support/local_gateway.hpp"
#include "support/local_site.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"
#include "support/visitors.hpp"

namespace {

using namespace testing_support;
using testing_support::PrintTo;
using namespace std::chrono_literals;

const auto patience = scaled(10s);
const std::string curlPath = "/usr/bin/curl";
const std::string domain = "example.test";
const std::string sessionPage = "/developer-tunnels/auth?session=00000000000000000000000000000000";

// One CA and its certificates for the whole file: each costs a few openssl runs.
struct Files {
    TestCa ca;
    IssuedCertificate served;     // example.test and *.example.test, serial 1001
    IssuedCertificate renewed;    // the same names, serial 1002
    IssuedCertificate apexOnly;   // example.test alone
    IssuedCertificate otherSite;  // other.test and *.other.test
    std::string problem;
};

const Files& files()
{
    static const Files made = [] {
        Files f{makeTestCa(), {}, {}, {}, {}, {}};
        if (!f.ca.problem.empty()) return Files{f.ca, {}, {}, {}, {}, f.ca.problem};
        f.served = issueCertificate(f.ca, "served", {domain, "*." + domain}, "1001");
        f.renewed = issueCertificate(f.ca, "renewed", {domain, "*." + domain}, "1002");
        f.apexOnly = issueCertificate(f.ca, "apex", {domain}, "1003");
        f.otherSite = issueCertificate(f.ca, "other", {"other.test", "*.other.test"}, "1004");
        for (const auto* c : {&f.served, &f.renewed, &f.apexOnly, &f.otherSite})
            if (f.problem.empty()) f.problem = c->problem;
        return f;
    }();
    return made;
}

// Certificates only some tests use, made on first use.
struct MoreFiles {
    IssuedCertificate renewedAgain;  // the names of served, serial 1005
    TestCa intermediate;             // signed by the test CA
    IssuedCertificate chained;       // signed by the intermediate; its file holds it and the intermediate
    IssuedCertificate expired;       // notAfter 2021-03-04 05:06:07 UTC, serial 2001
    IssuedCertificate notYetValid;   // notBefore 2098-01-02 03:04:05 UTC, serial 2002
    IssuedCertificate endsSoon;      // ends 5 days and 12 hours after it is made, serial 2003
    IssuedCertificate endsLater;     // ends 60 days after, serial 2004
    std::string endsSoonText;        // its end as the gateway writes it
    std::string problem;
};

std::string utcText(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

const MoreFiles& moreFiles()
{
    static const MoreFiles made = [] {
        const TestCa& ca = files().ca;
        const std::vector<std::string> names{domain, "*." + domain};
        // Half a day past the fifth, so "in 5 days" holds however long the test takes.
        const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        const auto soon = now + std::chrono::hours(24 * 5 + 12);
        const auto later = now + std::chrono::hours(24 * 60);
        MoreFiles f;
        f.renewedAgain = issueCertificate(ca, "renewed-again", names, "1005");
        f.intermediate = makeIntermediateCa(ca, "intermediate", "1ca");
        f.chained = issueCertificate(f.intermediate, "chained", names, "1006");
        f.expired = issueCertificate(ca, "expired", names, "2001", Validity{"20210101000000Z", "20210304050607Z"});
        f.notYetValid =
            issueCertificate(ca, "not-yet-valid", names, "2002", Validity{"20980102030405Z", "20990102030405Z"});
        f.endsSoon = issueCertificate(ca, "ends-soon", names, "2003", Validity{opensslTime(now), opensslTime(soon)});
        f.endsLater =
            issueCertificate(ca, "ends-later", names, "2004", Validity{opensslTime(now), opensslTime(later)});
        f.endsSoonText = utcText(soon);
        f.problem = f.intermediate.problem;
        for (const auto* c : {&f.renewedAgain, &f.chained, &f.expired, &f.notYetValid, &f.endsSoon, &f.endsLater})
            if (f.problem.empty()) f.problem = c->problem;
        return f;
    }();
    return made;
}

void copyFile(const std::string& from, const std::string& to)
{
    std::ofstream(to, std::ios::binary | std::ios::trunc) << std::ifstream(from, std::ios::binary).rdbuf();
}

std::string hostAndPort(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// curl trusting the test CA alone, with example.test names on the loopback.
RunResult curlHttps(int port, const std::string& host, const std::string& target, std::vector<std::string> extra = {})
{
    std::vector<std::string> args{"-sS", "-i", "--max-time", "10", "--cacert", files().ca.certificate,
                                  "--resolve", hostAndPort(host, port) + ":127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://" + hostAndPort(host, port) + target);
    return runProgram(curlPath, args, patience);
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n") + 2); }

// The value of the header `name` (as the gateway writes it), or "(none)".
std::string headerLine(const std::string& response, const std::string& name)
{
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    const auto start = at + 2;
    return head.substr(start, head.find("\r\n", start) - start);
}

// The end of a request head as the local server got it, from the
// gateway's forwarded headers on.
std::string forwardedLines(const std::string& head)
{
    const auto at = head.find("X-Forwarded-For: ");
    return at == std::string::npos ? "(none)" : head.substr(at);
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

std::string plainExchange(int port, const std::string& host, const std::string& target)
{
    OwnedFd conn(connectLoopback(port));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    if (conn.fd < 0 || !sendAll(conn.fd, request)) return "(no connection)";
    return readAllFd(conn.fd, patience);
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(files().problem, "");
        ASSERT_EQ(::access(curlPath.c_str(), X_OK), 0) << curlPath << " is missing (scripts/setup installs it)";
    }

    void TearDown() override
    {
        stopProgram(client);
        stopProgram(running.gateway.process);
    }

    void start(std::vector<std::string> extra = {})
    {
        running = startTlsGateway(files().served.certificate, files().served.key, std::move(extra));
        ASSERT_GT(running.httpsPort, 0) << running.gateway.process.err;
    }

    // Tunnel "site" online, bridged to `site`.
    void startTunnel(const LocalSite& site)
    {
        const std::string gatewayAddress = "127.0.0.1:" + std::to_string(running.gateway.controlPort);
        client = startProgram(TUNNEL_BINARY,
                              {"-gateway", gatewayAddress, "-subdomain", "site", std::to_string(site.port())});
        ASSERT_TRUE(waitForOutput(running.gateway.process, "Tunnel site online", patience, true))
            << running.gateway.process.err;
    }

    TlsGateway running;
    Process client;
};

// --- Over https ------------------------------------------------------------

struct HttpsCase {
    std::string name;
    std::string host;  // example.test names; the https port is appended
    std::string target;
    std::string statusLine;
    std::string bodyPiece;
};

class HttpsPageTest : public TlsTest, public ::testing::WithParamInterface<HttpsCase> {};

TEST_P(HttpsPageTest, CurlTrustingTheTestCaGetsThePage)
{
    const HttpsCase& c = GetParam();
    start();
    RunResult run = curlHttps(running.httpsPort, c.host, c.target);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(statusLine(run.out), c.statusLine);
    EXPECT_NE(run.out.find(c.bodyPiece), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tls, HttpsPageTest,
    ::testing::Values(
        HttpsCase{"ApprovalPageAtTheDomain", domain, sessionPage, "HTTP/1.1 404 Not Found\r\n",
                  "<title>Unknown authorization request"},
        HttpsCase{"ApprovalPageNeedsItsPath", domain, "/", "HTTP/1.1 404 Not Found\r\n",
                  "This gateway only serves tunnel authorization."},
        HttpsCase{"NoTunnelOfThatName", "nobody." + domain, "/", "HTTP/1.1 404 Not Found\r\n",
                  "<p>No tunnel is online for <code>nobody.example.test:"}),
    CaseName{});

TEST_F(TlsTest, ApprovalFormFromTheHttpsPageIsNotForeign)
{
    start();
    // Posted from the https page itself: the origin is the page's own, so
    // the form reaches the session check (an unknown session), not the
    // cross-site refusal.
    const std::string origin = "https://" + hostAndPort(domain, running.httpsPort);
    RunResult run = curlHttps(running.httpsPort, domain, "/developer-tunnels/auth",
                              {"-H", "Origin: " + origin, "--data", "session=0&secret=0&token=0&decision=approve"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(statusLine(run.out), "HTTP/1.1 404 Not Found\r\n");
    run = curlHttps(running.httpsPort, domain, "/developer-tunnels/auth",
                    {"-H", "Origin: http://" + hostAndPort(domain, running.httpsPort), "--data", "session=0"});
    EXPECT_EQ(statusLine(run.out), "HTTP/1.1 403 Forbidden\r\n");
}

TEST_F(TlsTest, TunnelAnswersOverHttpsAndPlainHttp)
{
    start();
    LocalSite site;
    ASSERT_NO_FATAL_FAILURE(startTunnel(site));
    const std::string host = "site." + domain;
    RunResult overTls = curlHttps(running.httpsPort, host, "/hello?x=1");
    RunResult plain = runProgram(curlPath, {"-sS", "-i", "--max-time", "10", "--resolve",
                                            hostAndPort(host, running.gateway.publicPort) + ":127.0.0.1",
                                            "http://" + hostAndPort(host, running.gateway.publicPort) + "/plain"});
    stopProgram(client);
    EXPECT_EQ(overTls.out, LocalSite::answer) << overTls.err;
    EXPECT_EQ(plain.out, LocalSite::answer) << plain.err;
    const std::vector<std::string> requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("User-Agent")),
              "GET /hello?x=1 HTTP/1.1\r\nHost: " + hostAndPort(host, running.httpsPort) + "\r\n");
    EXPECT_EQ(requests[1].substr(0, requests[1].find("User-Agent")),
              "GET /plain HTTP/1.1\r\nHost: " + hostAndPort(host, running.gateway.publicPort) + "\r\n");
    // The local server learns the scheme each came over.
    EXPECT_EQ(forwardedLines(requests[0]), "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: https\r\n\r\n");
    EXPECT_EQ(forwardedLines(requests[1]), "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n\r\n");
}

// --- Bytes over TLS, both ways ----------------------------------------------

// How the visitor ends its side once the request is written.
enum class VisitorEnd { staysOpen, closeNotify, bareHalfClose };

struct TlsBytesCase {
    std::string name;
    std::size_t bodySize;    // POSTed, and echoed back by the local server
    std::size_t recordSize;  // the visitor writes pieces of this size, a record each
    VisitorEnd end;
};

TlsVisit visitOverTls(int port, const std::string& host, const std::string& request, std::size_t recordSize,
                      VisitorEnd end)
{
    TlsVisitor visitor;
    connectTls(visitor, port, host, files().ca.certificate);
    if (!visitor.connected) return TlsVisit{{}, false, "no TLS connection"};
    for (std::size_t at = 0; at < request.size(); at += recordSize) {
        const int size = static_cast<int>(std::min(recordSize, request.size() - at));
        if (SSL_write(visitor.ssl.get(), request.data() + at, size) != size)
            return TlsVisit{{}, false, "the request could not be written"};
    }
    if (end == VisitorEnd::closeNotify) SSL_shutdown(visitor.ssl.get());
    if (end == VisitorEnd::bareHalfClose) ::shutdown(visitor.conn.fd, SHUT_WR);
    return readToEnd(visitor);
}

// The record `data` would go out as, kept instead of sent; later records
// would be kept too, so it is the visitor's last write.
std::string keptRecord(TlsVisitor& visitor, const std::string& data)
{
    BIO* kept = BIO_new(BIO_s_mem());
    SSL_set0_wbio(visitor.ssl.get(), kept);
    if (SSL_write(visitor.ssl.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
        return "";
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(kept, &bytes);
    return std::string(bytes, static_cast<std::size_t>(size));
}

std::string echoAnswer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// Echoes the request's body back, once it has come whole.
void echoBody(int conn, const std::string& head)
{
    const auto at = head.find("Content-Length: ");
    const std::size_t size = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    sendAll(conn, echoAnswer(readExactly(conn, size, scaled(20s))));
}

class TlsBytesTest : public TlsTest, public ::testing::WithParamInterface<TlsBytesCase> {};

// Bodies larger than a record, requests cut into many records, and each
// way a visitor may end its side: every byte arrives, and the gateway ends
// the connection with close_notify, so the visitor knows the answer whole.
TEST_P(TlsBytesTest, EveryByteArrivesAndTheEndIsSaid)
{
    const TlsBytesCase& c = GetParam();
    start();
    LocalSite site(echoBody);
    ASSERT_NO_FATAL_FAILURE(startTunnel(site));
    std::string body(c.bodySize, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const std::string host = "site." + domain;
    const std::string request = "POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const TlsVisit visit = visitOverTls(running.httpsPort, host, request, c.recordSize, c.end);
    stopProgram(client);
    ASSERT_EQ(visit.problem, "");
    EXPECT_EQ(visit.received.size(), echoAnswer(body).size());
    EXPECT_TRUE(visit.received == echoAnswer(body)) << "the answer differs from the request's body";
    EXPECT_TRUE(visit.closeNotify) << "the gateway closed without close_notify";
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsBytesTest,
    ::testing::Values(TlsBytesCase{"ManySmallRecords", 1 << 20, 1000, VisitorEnd::staysOpen},
                      TlsBytesCase{"FullRecords", 3 << 20, 16384, VisitorEnd::staysOpen},
                      TlsBytesCase{"CloseNotifyAfterTheRequest", 64 << 10, 16384, VisitorEnd::closeNotify},
                      TlsBytesCase{"BareCloseAfterTheRequest", 64 << 10, 16384, VisitorEnd::bareHalfClose}),
    CaseName{});

// A record that comes in two pieces: the gateway waits for the rest
// without spending CPU on the piece it holds, then relays the request.
TEST_F(TlsTest, RecordInPiecesIsAwaitedWithoutSpinning)
{
    start();
    LocalSite site;
    ASSERT_NO_FATAL_FAILURE(startTunnel(site));
    const std::string host = "site." + domain;
    TlsVisitor visitor;
    connectTls(visitor, running.httpsPort, host, files().ca.certificate);
    ASSERT_TRUE(visitor.connected);
    const std::string record = keptRecord(visitor, "GET /pieces HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_GT(record.size(), 20u);
    ASSERT_TRUE(sendAll(visitor.conn.fd, record.substr(0, record.size() / 2)));
    std::this_thread::sleep_for(scaled(100ms));  // the gateway has read the first piece
    const long before = cpuTicks(running.gateway.process.pid);
    std::this_thread::sleep_for(1s);
    const long spent = cpuTicks(running.gateway.process.pid) - before;
    ASSERT_TRUE(sendAll(visitor.conn.fd, record.substr(record.size() / 2)));
    const TlsVisit visit = readToEnd(visitor);
    stopProgram(client);
    // A gateway that spins on the held piece spends every tick (100 a second on Linux).
    EXPECT_LE(spent, sysconf(_SC_CLK_TCK) / 20) << "CPU ticks in one second while half a record waited";
    EXPECT_EQ(visit.received, LocalSite::answer);
    EXPECT_TRUE(visit.closeNotify);
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].substr(0, site.requests()[0].find("\r\n")), "GET /pieces HTTP/1.1");
}

// --- Plain http next to https ----------------------------------------------

enum class Port { web, pub };

struct RedirectCase {
    std::string name;
    std::vector<std::string> options;
    Port port;
    std::string host;  // the port it came to is appended
    std::string target;
    std::string location;  // "(none)" when the request stays on http; HTTPS stands for the https port
    std::string statusLine;
};

class RedirectTest : public TlsTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, PlainHttpGoesToHttpsWhereItMust)
{
    const RedirectCase& c = GetParam();
    start(c.options);
    const int port = c.port == Port::web ? running.gateway.webPort : running.gateway.publicPort;
    const std::string response = plainExchange(port, hostAndPort(c.host, port), c.target);
    std::string location = c.location;
    if (auto at = location.find("HTTPS"); at != std::string::npos)
        location.replace(at, 5, std::to_string(running.httpsPort));
    EXPECT_EQ(statusLine(response), c.statusLine);
    EXPECT_EQ(headerLine(response, "Location"), location);
}

const std::string redirected = "HTTP/1.1 308 Permanent Redirect\r\n";

INSTANTIATE_TEST_SUITE_P(
    Tls, RedirectTest,
    ::testing::Values(
        RedirectCase{"ApprovalPageOnThePublicPort", {}, Port::pub, domain, sessionPage,
                     "Location: https://example.test:HTTPS" + sessionPage, redirected},
        RedirectCase{"ApprovalPageOnTheWebPortUnderTheDomain", {}, Port::web, "Example.Test", sessionPage,
                     "Location: https://example.test:HTTPS" + sessionPage, redirected},
        RedirectCase{"ApprovalPageOnTheWebPortUnderLocalhost", {}, Port::web, "localhost", sessionPage, "(none)",
                     "HTTP/1.1 404 Not Found\r\n"},
        RedirectCase{"TunnelStaysOnHttp", {}, Port::pub, "app." + domain, "/x", "(none)",
                     "HTTP/1.1 404 Not Found\r\n"},
        RedirectCase{"TunnelWithRedirectHttp", {"-redirect-http"}, Port::pub, "app." + domain, "/x?y=1",
                     "Location: https://app.example.test:HTTPS/x?y=1", redirected},
        RedirectCase{"LoopbackTunnelWithRedirectHttp", {"-redirect-http"}, Port::pub, "app.localhost", "/x",
                     "(none)", "HTTP/1.1 404 Not Found\r\n"},
        RedirectCase{"LookAlikeDomainWithRedirectHttp", {"-redirect-http"}, Port::pub, "app.notexample.test", "/x",
                     "(none)", "HTTP/1.1 404 Not Found\r\n"},
        // The Location holds only the checked host and target.
        RedirectCase{"PathInHostWithRedirectHttp", {"-redirect-http"}, Port::pub, "evil.example/." + domain, "/x",
                     "(none)", "HTTP/1.1 404 Not Found\r\n"},
        RedirectCase{"UserInHostWithRedirectHttp", {"-redirect-http"}, Port::pub, "evil.example@app." + domain,
                     "/x", "(none)", "HTTP/1.1 404 Not Found\r\n"},
        RedirectCase{"UpperCaseTunnelWithRedirectHttp", {"-redirect-http"}, Port::pub, "APP." + domain, "/x",
                     "Location: https://app.example.test:HTTPS/x", redirected},
        // A whole URL as the target names the host, whatever Host says
        // (RFC 9112 §3.2.2): no redirect for a URL of another site.
        RedirectCase{"AbsoluteTargetOfAnotherHost", {"-redirect-http"}, Port::pub, "app." + domain,
                     "http://evil.example/x", "(none)", "HTTP/1.1 404 Not Found\r\n"},
        RedirectCase{"AbsoluteTargetOfATunnel", {"-redirect-http"}, Port::pub, "evil.example",
                     "http://app.example.test/x?y=1", "Location: https://app.example.test:HTTPS/x?y=1", redirected},
        RedirectCase{"AbsoluteTargetOfTheApprovalPageOnTheWebPort", {}, Port::web, "localhost",
                     "http://example.test" + sessionPage, "Location: https://example.test:HTTPS" + sessionPage,
                     redirected},
        RedirectCase{"EightBitTargetGoesToTheRoot", {"-redirect-http"}, Port::pub, "app." + domain, "/\xc3\xa9",
                     "Location: https://app.example.test:HTTPS/", redirected},
        RedirectCase{"CarriageReturnInTargetIsRefused", {"-redirect-http"}, Port::pub, "app." + domain,
                     "/x\rLocation: https://evil.example/", "(none)", "HTTP/1.1 400 Bad Request\r\n"}),
    CaseName{});

// --- Start-up ----------------------------------------------------------------

struct StartCase {
    std::string name;
    std::vector<std::string> args;  // after the ports; CERT, KEY and the like stand for the test's files
    int status;
    std::string lastErrLine;  // for status 1 the log line (time masked), for 2 the first line
};

class StartTest : public TlsTest, public ::testing::WithParamInterface<StartCase> {};

std::string withFiles(std::string text)
{
    const std::pair<std::string, std::string> names[] = {
        {"OTHERCERT", files().otherSite.certificate}, {"OTHERKEY", files().otherSite.key},
        {"APEXCERT", files().apexOnly.certificate},
        {"APEXKEY", files().apexOnly.key},           {"CERT", files().served.certificate},
        {"RENEWEDKEY", files().renewed.key},         {"KEY", files().served.key}};
    for (const auto& [name, path] : names)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + path.size()))
            text.replace(at, name.size(), path);
    return text;
}

TEST_P(StartTest, BadFilesOrOptionsEndTheStart)
{
    const StartCase& c = GetParam();
    std::vector<std::string> args{"-control", "0", "-web", "0", "-public", "0", "-https", "0", "-listen", "127.0.0.1"};
    for (const auto& arg : c.args) args.push_back(withFiles(arg));
    RunResult run = runProgram(GATEWAY_BINARY, args, patience, "tarvelune-gateway");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    const std::string err = maskLogTimes(run.err);
    if (c.status == 1) EXPECT_EQ(err, logged(withFiles(c.lastErrLine)));
    else EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.lastErrLine);
}

const std::vector<std::string> exampleDomain{"-domain", domain};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Tls, StartTest,
    ::testing::Values(
        StartCase{"CertificateForAnotherDomain",
                  join(exampleDomain, {"-tls-cert", "OTHERCERT", "-tls-key", "OTHERKEY"}),
                  1, "TLS certificate OTHERCERT covers other.test, *.other.test, not example.test and *.example.test"},
        StartCase{"CertificateWithoutTheWildcard",
                  join(exampleDomain, {"-tls-cert", "APEXCERT", "-tls-key", "APEXKEY"}),
                  1, "TLS certificate APEXCERT covers example.test, not *.example.test"},
        StartCase{"KeyOfAnotherCertificate", join(exampleDomain, {"-tls-cert", "CERT", "-tls-key", "RENEWEDKEY"}), 1,
                  "TLS key RENEWEDKEY does not match the certificate CERT"},
        StartCase{"CertificateUnreadable",
                  join(exampleDomain, {"-tls-cert", "/nonexistent/cert.pem", "-tls-key", "KEY"}),
                  1, "TLS certificate /nonexistent/cert.pem: No such file or directory"},
        StartCase{"KeyUnreadable", join(exampleDomain, {"-tls-cert", "CERT", "-tls-key", "/nonexistent/key.pem"}), 1,
                  "TLS key /nonexistent/key.pem: No such file or directory"},
        StartCase{"KeyFileHoldsACertificate", join(exampleDomain, {"-tls-cert", "CERT", "-tls-key", "CERT"}), 1,
                  "TLS key CERT: no PEM private key in it"},
        StartCase{"CertificateFileHoldsAKey", join(exampleDomain, {"-tls-cert", "KEY", "-tls-key", "KEY"}), 1,
                  "TLS certificate KEY: no PEM certificate in it"},
        StartCase{"CertificateWithoutKey", join(exampleDomain, {"-tls-cert", "CERT"}), 2,
                  "-tls-cert and -tls-key go together\n"},
        StartCase{"CertificateWithoutDomain", {"-tls-cert", "CERT", "-tls-key", "KEY"}, 2,
                  "-tls-cert needs -domain: the certificate is for DOMAIN and *.DOMAIN\n"},
        StartCase{"RedirectWithoutCertificate", {"-redirect-http"}, 2, "-redirect-http needs -tls-cert\n"},
        StartCase{"RedirectNeitherTrueNorFalse", {"-redirect-http=yes"}, 2,
                  "invalid value \"yes\" for flag -redirect-http: not true or false\n"},
        StartCase{"BadHttpsPort", {"-https", "4433x"}, 2,
                  "invalid value \"4433x\" for flag -https: not a port number\n"}),
    CaseName{});

// --- Reload ------------------------------------------------------------------

class ReloadTest : public TlsTest {
protected:
    void SetUp() override
    {
        TlsTest::SetUp();
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '-');  // a table's row: "Test/Row"
        certificate = files().ca.dir + "/live-" + test + ".pem";
        key = certificate + ".key";
        copyFile(files().served.certificate, certificate);
        copyFile(files().served.key, key);
        running = startTlsGateway(certificate, key, options);
        ASSERT_GT(running.httpsPort, 0) << running.gateway.process.err;
        ASSERT_EQ(servedSerial(running.httpsPort, domain), "serial=1001\n");
    }

    // Sends SIGHUP and waits for the gateway's word on it.
    std::string hangUp(const std::string& logged)
    {
        const std::size_t before = running.gateway.process.err.size();
        ::kill(running.gateway.process.pid, SIGHUP);
        waitForOutput(running.gateway.process, logged, patience, true);
        return maskLogTimes(running.gateway.process.err.substr(before));
    }

    // Everything the gateway logs on a SIGHUP: its word on the reload and
    // what follows from it, up to a line it logs later (a control
    // connection's wrong first line), so a line left out shows as missing,
    // not as late.
    std::string reloadLog()
    {
        Process& gateway = running.gateway.process;
        const std::size_t before = gateway.err.size();
        ::kill(gateway.pid, SIGHUP);
        waitForCount(gateway, "Reload", occurrences(gateway.err, "Reload") + 1, patience, true);
        OwnedFd conn(connectLoopback(running.gateway.controlPort));
        sendAll(conn.fd, "MARK\r\n");
        waitForCount(gateway, markLine, occurrences(gateway.err, markLine) + 1, patience, true);
        const std::string text = maskLogTimes(gateway.err.substr(before));
        return text.substr(0, text.find("<time> " + markLine));
    }

    void install(const IssuedCertificate& files)
    {
        copyFile(files.certificate, certificate);
        copyFile(files.key, key);
    }

    static inline const std::string markLine =
        "Closed a connection on the control port: its first line is neither REGISTER nor DATA";

    std::string certificate;
    std::string key;
    std::vector<std::string> options;  // the gateway's, besides the files
};

TEST_F(ReloadTest, NewFilesServeTheNextHandshake)
{
    copyFile(files().renewed.certificate, certificate);
    copyFile(files().renewed.key, key);
    EXPECT_EQ(hangUp("Reloaded"), logged("Reloaded the TLS certificate " + certificate + " and key " + key));
    // Handshakes land on whichever of the gateway's loops is free; each
    // serves the new certificate.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(servedSerial(running.httpsPort, domain), "serial=1002\n") << i;
}

TEST_F(ReloadTest, BrokenFilesKeepTheCertificateInUse)
{
    // Half of a renewal: the new certificate is there, its key is not yet.
    copyFile(files().renewed.certificate, certificate);
    EXPECT_EQ(hangUp("failed"), logged("Reloading the TLS certificate failed, the one in use stays: TLS key " + key +
                                       " does not match the certificate " + certificate));
    EXPECT_EQ(servedSerial(running.httpsPort, domain), "serial=1001\n");
    RunResult run = curlHttps(running.httpsPort, domain, sessionPage);
    EXPECT_EQ(statusLine(run.out), "HTTP/1.1 404 Not Found\r\n") << run.err;
    // The rest of the renewal arrives: the next reload takes it.
    copyFile(files().renewed.key, key);
    EXPECT_EQ(hangUp("Reloaded"), logged("Reloaded the TLS certificate " + certificate + " and key " + key));
    // Handshakes land on whichever of the gateway's loops is free; each
    // serves the new certificate.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(servedSerial(running.httpsPort, domain), "serial=1002\n") << i;
}

// The admin listener's count of handshakes and reloads, and the end of the
// certificate in use as the reloads change it.
class AdminReloadTest : public ReloadTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(moreFiles().problem, "");
        options = {"-admin", "127.0.0.1:0"};
        ReloadTest::SetUp();  // its check of the serial is the first handshake
        adminPort = loggedPort(running.gateway.process.err, "Admin listener: http://127\\.0\\.0\\.1:");
        ASSERT_GT(adminPort, 0) << running.gateway.process.err;
    }

    // The value of the sample `name` (with its labels, if any) in a scrape
    // now; -1 without one.
    long long sample(const std::string& name)
    {
        const std::string request =
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adminPort) + "\r\n\r\n";
        OwnedFd conn(connectLoopback(adminPort));
        sendAll(conn.fd, request);
        const std::string text = "\n" + readAllFd(conn.fd, patience);
        const std::string start = "\ntarvelune_gateway_" + name + " ";
        const std::size_t at = text.find(start);
        if (at == std::string::npos) return -1;
        return std::stoll(text.substr(at + start.size()));
    }

    int adminPort = -1;
};

TEST_F(AdminReloadTest, HandshakesReloadsAndTheCertificatesEndAreCounted)
{
    // A handshake that fails: a peer that speaks no TLS.
    OwnedFd plain(connectLoopback(running.httpsPort));
    sendAll(plain.fd, "GET / HTTP/1.1\r\nHost: " + domain + "\r\n\r\n");
    EXPECT_TRUE(readUntilClose(plain.fd, patience).eof);
    // A reload that fails (a certificate without its key), one that serves.
    copyFile(moreFiles().endsLater.certificate, certificate);
    hangUp("failed");
    copyFile(moreFiles().endsLater.key, key);
    hangUp("Reloaded");
    EXPECT_EQ(servedSerial(running.httpsPort, domain), "serial=2004\n");
    EXPECT_EQ(sample("tls_handshakes_total"), 3);
    EXPECT_EQ(sample("tls_handshake_failures_total"), 1);
    EXPECT_EQ(sample("certificate_reloads_total"), 2);
    EXPECT_EQ(sample("certificate_reload_failures_total"), 1);
    // The certificate now in use ends 60 days after it was made, which was
    // a moment ago (the 90 days of the first one would be far above).
    const long long left = sample("certificate_expiry_seconds");
    EXPECT_LE(left, 60 * 86400);
    EXPECT_GT(left, 60 * 86400 - 600);
}

// Tells when a process has read a file: it closes it after reading.
class FileRead {
public:
    explicit FileRead(const std::string& path) : watch(::inotify_init1(IN_CLOEXEC))
    {
        ::inotify_add_watch(watch.fd, path.c_str(), IN_CLOSE_NOWRITE);
    }

    // True once the file has been closed after reading since the watch began.
    bool happened()
    {
        pollfd ready{watch.fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) return false;
        alignas(inotify_event) char events[4096];
        return ::read(watch.fd, events, sizeof events) > 0;
    }

private:
    OwnedFd watch;
};

class HeldReloadTest : public ReloadTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(moreFiles().problem, "");
        // The first reload holds what it loaded this long before the loop
        // gets it: the second, started meanwhile, finishes first.
        ::setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "first-reload-hold=3s", 1);
        ReloadTest::SetUp();
        ::unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS");
    }
};

TEST_F(HeldReloadTest, AnEarlierReloadFinishingLastDoesNotWin)
{
    Process& gateway = running.gateway.process;
    install(files().renewed);
    FileRead keyRead(key);
    ::kill(gateway.pid, SIGHUP);
    // The key is read after the certificate: the first reload has both.
    ASSERT_TRUE(keyRead.happened()) << "the gateway did not read " << key;
    install(moreFiles().renewedAgain);
    ::kill(gateway.pid, SIGHUP);
    // Both reloads have ended (in the order the machine's load allows): the
    // files of the later one serve.
    const std::string outcome = "the TLS certificate";
    EXPECT_TRUE(waitForCount(gateway, outcome, 2, patience, true)) << gateway.err;
    EXPECT_EQ(servedSerial(running.httpsPort, domain), "serial=1005\n") << gateway.err;
}

// --- The certificate's dates -------------------------------------------------

struct DatesCase {
    std::string name;
    IssuedCertificate MoreFiles::*files;
    std::string serial;  // the one served with it; empty when it is refused
    std::string line;    // the gateway's word on its dates, if any; FILE stands for its path, END for its end
};

// The case's line for the certificate `file`.
std::string datesLine(const DatesCase& c, const std::string& file)
{
    std::string line = c.line;
    using Value = std::pair<std::string, std::string>;
    for (const auto& [name, value] : {Value{"FILE", file}, Value{"END", moreFiles().endsSoonText}})
        if (const auto at = line.find(name); at != std::string::npos) line.replace(at, name.size(), value);
    return line;
}

std::string loggedIfAny(const std::string& line) { return line.empty() ? "" : logged(line); }

const std::vector<DatesCase> datesCases{
    {"Expired", &MoreFiles::expired, "", "TLS certificate FILE has expired: notAfter 2021-03-04 05:06:07 UTC"},
    {"NotYetValid", &MoreFiles::notYetValid, "",
     "TLS certificate FILE is not valid yet: notBefore 2098-01-02 03:04:05 UTC"},
    {"EndsIn5Days", &MoreFiles::endsSoon, "serial=2003\n",
     "TLS certificate FILE expires in 5 days, on END: renew it; the deploy hook then has the gateway reload it"},
    {"EndsIn60Days", &MoreFiles::endsLater, "serial=2004\n", ""},
};

class DatesAtStartTest : public TlsTest, public ::testing::WithParamInterface<DatesCase> {};

TEST_P(DatesAtStartTest, OutOfDateEndsTheStartEndingSoonIsLogged)
{
    const DatesCase& c = GetParam();
    ASSERT_EQ(moreFiles().problem, "");
    const IssuedCertificate& issued = moreFiles().*c.files;
    const std::string line = datesLine(c, issued.certificate);
    if (c.serial.empty()) {
        RunResult run = runProgram(GATEWAY_BINARY,
                                   {"-control", "0", "-web", "0", "-public", "0", "-https", "0", "-listen",
                                    "127.0.0.1", "-domain", domain, "-tls-cert", issued.certificate, "-tls-key",
                                    issued.key},
                                   patience, "tarvelune-gateway");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(maskLogTimes(run.err), logged(line));
        return;
    }
    running = startTlsGateway(issued.certificate, issued.key);
    ASSERT_GT(running.httpsPort, 0) << running.gateway.process.err;
    // The certificate is loaded before anything else is logged.
    const std::string log = maskLogTimes(running.gateway.process.err);
    EXPECT_EQ(log.substr(0, log.find("<time> HTTPS: ")), loggedIfAny(line));
    EXPECT_EQ(servedSerial(running.httpsPort, domain), c.serial);
}

INSTANTIATE_TEST_SUITE_P(Tls, DatesAtStartTest, ::testing::ValuesIn(datesCases), CaseName{});

class DatesOnReloadTest : public ReloadTest, public ::testing::WithParamInterface<DatesCase> {};

TEST_P(DatesOnReloadTest, OutOfDateKeepsTheOneInUseEndingSoonIsLogged)
{
    const DatesCase& c = GetParam();
    ASSERT_EQ(moreFiles().problem, "");
    install(moreFiles().*c.files);
    const std::string line = datesLine(c, certificate);
    if (c.serial.empty()) {
        EXPECT_EQ(reloadLog(), logged("Reloading the TLS certificate failed, the one in use stays: " + line));
        EXPECT_EQ(servedSerial(running.httpsPort, domain), "serial=1001\n");
        return;
    }
    EXPECT_EQ(reloadLog(),
              logged("Reloaded the TLS certificate " + certificate + " and key " + key) + loggedIfAny(line));
    EXPECT_EQ(servedSerial(running.httpsPort, domain), c.serial);
}

INSTANTIATE_TEST_SUITE_P(Tls, DatesOnReloadTest, ::testing::ValuesIn(datesCases), CaseName{});

// Not only at start and on reload: a gateway that runs on and on says it
// again (here every 300 ms instead of every day).
TEST_F(TlsTest, EndingSoonIsLoggedAgainWhileServing)
{
    ASSERT_EQ(moreFiles().problem, "");
    ::setenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS", "certificate-check=300ms", 1);
    running = startTlsGateway(moreFiles().endsSoon.certificate, moreFiles().endsSoon.key);
    ::unsetenv("TARVELUNE_GATEWAY_TEST_TIMEOUTS");
    ASSERT_GT(running.httpsPort, 0) << running.gateway.process.err;
    Process& gateway = running.gateway.process;
    const std::string warning = "TLS certificate " + moreFiles().endsSoon.certificate + " expires in 5 days";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (occurrences(gateway.err, warning) < 3 && std::chrono::steady_clock::now() < deadline)
        waitForCount(gateway, warning, occurrences(gateway.err, warning) + 1, 1s, true);
    EXPECT_GE(occurrences(gateway.err, warning), 3u) << gateway.err;
}

// --- The handshake -----------------------------------------------------------

struct HandshakeCase {
    std::string name;
    std::vector<std::string> clientOptions;  // for openssl s_client
    std::string expected;                    // a line its output must hold
};

class HandshakeTest : public TlsTest, public ::testing::WithParamInterface<HandshakeCase> {};

// A system OpenSSL configuration that allows everything down to TLS 1.0,
// as some are: the gateway must hold its own floor.
std::string permissiveOpensslConf()
{
    const std::string path = files().ca.dir + "/permissive.cnf";
    std::ofstream(path) << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                           "[ssl_sect]\nsystem_default = system_default_sect\n"
                           "[system_default_sect]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n";
    return path;
}

TEST_P(HandshakeTest, ProtocolsAndAlpn)
{
    const HandshakeCase& c = GetParam();
    ::setenv("OPENSSL_CONF", permissiveOpensslConf().c_str(), 1);
    start();
    ::unsetenv("OPENSSL_CONF");
    std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(running.httpsPort),
                                  "-servername", domain, "-CAfile", files().ca.certificate};
    args.insert(args.end(), c.clientOptions.begin(), c.clientOptions.end());
    RunResult run = runProgram("/bin/sh", [&] {
        std::vector<std::string> shell{"-c", "exec openssl \"$@\" </dev/null 2>&1", "openssl"};
        shell.insert(shell.end(), args.begin(), args.end());
        return shell;
    }());
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tls, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"Tls13", {"-tls1_3"}, "New, TLSv1.3, Cipher is"},
        HandshakeCase{"Tls12", {"-tls1_2"}, "New, TLSv1.2, Cipher is"},
        // The client's own floor lowered, so only the gateway can refuse.
        HandshakeCase{"Tls11Refused", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "New, (NONE), Cipher is (NONE)"},
        HandshakeCase{"Tls10Refused", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, "New, (NONE), Cipher is (NONE)"},
        HandshakeCase{"AlpnPicksHttp11", {"-alpn", "h2,http/1.1"}, "ALPN protocol: http/1.1"},
        HandshakeCase{"AlpnWithoutHttp11", {"-alpn", "h2"}, "No ALPN negotiated"},
        HandshakeCase{"ChainVerifies", {"-verify_return_error"}, "Verify return code: 0 (ok)"}),
    CaseName{});

// An operator's usual file: the certificate, then the intermediate that
// signed it, not the root. A visitor that trusts the root alone completes
// the handshake only when the gateway sends the intermediate too.
TEST_F(TlsTest, ChainOfIntermediatesIsServed)
{
    ASSERT_EQ(moreFiles().problem, "");
    running = startTlsGateway(moreFiles().chained.certificate, moreFiles().chained.key);
    ASSERT_GT(running.httpsPort, 0) << running.gateway.process.err;
    RunResult run = curlHttps(running.httpsPort, domain, sessionPage);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(statusLine(run.out), "HTTP/1.1 404 Not Found\r\n");
}

TEST_F(TlsTest, UnfinishedHandshakeIsCutOff)
{
    start();
    // A visitor that connects and says nothing holds the connection only
    // until the handshake deadline: the gateway closes it (an end of
    // stream, not the test's own time limit running out).
    OwnedFd conn(connectLoopback(running.httpsPort));
    ASSERT_GE(conn.fd, 0);
    const auto started = std::chrono::steady_clock::now();
    const std::string got = readAllFd(conn.fd, 20s);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got, "");
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 15s);
}

// --- Unfinished handshakes and the caps of their addresses --------------------

// The first bytes of a TLS record holding a ClientHello: the gateway's
// handshake waits for the rest.
const std::string handshakeStart = "\x16\x03\x01";

class HandshakeCapTest : public TlsTest {
protected:
    void SetUp() override
    {
        TlsTest::SetUp();
        REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
    }

    // curl from the address `source`, over https to tunnel "site".
    RunResult visitFrom(const std::string& source)
    {
        return curlHttps(running.httpsPort, "site." + domain, "/", {"--interface", source});
    }
};

TEST_F(HandshakeCapTest, OneAddressHoldsItsShareAndTheOthersAreServed)
{
    start();
    LocalSite site;
    ASSERT_NO_FATAL_FAILURE(startTunnel(site));
    const std::string stranger = "127.0.0.3";
    std::vector<OwnedFd> flood;
    for (int i = 0; i < 64; ++i) {
        flood.push_back(connectFrom(stranger, running.httpsPort));
        ASSERT_TRUE(sendAll(flood.back().fd, handshakeStart));
    }
    EXPECT_TRUE(stillOpen(flood));

    // One more from there is closed at once, long before the handshake's
    // deadline: nothing can be said to it before TLS.
    OwnedFd refused = connectFrom(stranger, running.httpsPort);
    ASSERT_TRUE(sendAll(refused.fd, handshakeStart));
    const Drained ending = readUntilClose(refused.fd, 2s);
    EXPECT_FALSE(ending.timedOut) << "still open after 2 s";
    EXPECT_EQ(ending.bytes, "");

    // Another address completes its handshake and reaches the tunnel.
    RunResult visit = visitFrom("127.0.0.2");
    EXPECT_EQ(visit.out, LocalSite::answer) << visit.err;
    const std::vector<std::string> requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(forwardedLines(requests[0]), "X-Forwarded-For: 127.0.0.2\r\nX-Forwarded-Proto: https\r\n\r\n");
    EXPECT_TRUE(stillOpen(flood));
}

// A connection that sends nothing holds its share from the accept: silence
// from one address cannot keep the others out.
TEST_F(HandshakeCapTest, SilentConnectionsHoldTheirShare)
{
    start();
    LocalSite site;
    ASSERT_NO_FATAL_FAILURE(startTunnel(site));
    const std::string stranger = "127.0.0.3";
    std::vector<OwnedFd> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(connectFrom(stranger, running.httpsPort));
    EXPECT_TRUE(stillOpen(idle));
    OwnedFd refused = connectFrom(stranger, running.httpsPort);
    const Drained ending = readUntilClose(refused.fd, 2s);
    EXPECT_FALSE(ending.timedOut) << "still open after 2 s";
    RunResult visit = visitFrom("127.0.0.2");
    EXPECT_EQ(visit.out, LocalSite::answer) << visit.err;
    EXPECT_TRUE(stillOpen(idle));
}

// A completed handshake keeps its share until its first request head is
// whole: with room for one unfinished connection in all, a connection that
// finished its handshake and sends nothing keeps the next one out until it
// goes.
TEST_F(HandshakeCapTest, CompletedHandshakeHoldsItsShareUntilItsFirstHead)
{
    start({"-max-unfinished", "1"});
    LocalSite site;
    ASSERT_NO_FATAL_FAILURE(startTunnel(site));
    // Open until stopped, whatever its input says.
    Process open = startProgram("/bin/sh", {"-c", "exec openssl s_client -ign_eof -connect 127.0.0.1:" +
                                                      std::to_string(running.httpsPort) + " -servername " + domain +
                                                      " -CAfile " + files().ca.certificate +
                                                      " -verify_return_error </dev/null"});
    EXPECT_TRUE(waitForOutput(open, "Verify return code: 0 (ok)", patience)) << open.out << open.err;
    RunResult refused = visitFrom("127.0.0.2");
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.status, 0);
    stopProgram(open);
    RunResult visit = visitFrom("127.0.0.2");
    EXPECT_EQ(visit.out, LocalSite::answer) << visit.err;
}

}  // namespace
