// The gateway as contrib/tarvelune-gateway.service runs it, on a host that
// has an address of its own besides the loopback: the command line is read
// from the unit file with the settings of contrib/tarvelune-gateway.conf
// put in, only the program's path, the certificate's files and the tokens
// file put in for this machine. Its tokens file holds a token made by
// -new-token, as the README makes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const auto patience = scaled(10s);

// The words of the unit's ExecStart, its continuation lines joined.
std::vector<std::string> execStart(const std::string& unitPath)
{
    std::ifstream unit(unitPath);
    std::string command;
    bool inside = false;
    for (std::string line; std::getline(unit, line);) {
        if (!inside) {
            if (line.rfind("ExecStart=", 0) != 0) continue;
            inside = true;
            line.erase(0, std::string("ExecStart=").size());
        }
        const bool continued = !line.empty() && line.back() == '\\';
        if (continued) line.pop_back();
        command += line + " ";
        if (!continued) break;
    }
    std::istringstream words(command);
    std::vector<std::string> out;
    for (std::string word; words >> word;) out.push_back(word);
    return out;
}

// The unit's settings file: NAME=value lines; blank lines and # comments
// are skipped.
std::map<std::string, std::string> settingsOf(const std::string& path)
{
    std::ifstream file(path);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(file, line);) {
        const auto equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string::npos) continue;
        out[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return out;
}

// The command's words with the settings put in as systemd puts them: a
// word ${NAME} is the value as one word, a word $NAME the value's words
// (none for an empty value).
std::vector<std::string> withSettings(const std::vector<std::string>& words,
                                      const std::map<std::string, std::string>& settings)
{
    std::vector<std::string> out;
    for (const std::string& word : words) {
        const bool braced = word.size() > 3 && word.rfind("${", 0) == 0 && word.back() == '}';
        if (braced) {
            const auto found = settings.find(word.substr(2, word.size() - 3));
            out.push_back(found == settings.end() ? "" : found->second);
        } else if (word.size() > 1 && word.front() == '$') {
            const auto found = settings.find(word.substr(1));
            std::istringstream split(found == settings.end() ? "" : found->second);
            for (std::string part; split >> part;) out.push_back(part);
        } else {
            out.push_back(word);
        }
    }
    return out;
}

// The value that follows `option` in `words`; empty when it is not there.
std::string& valueOf(std::vector<std::string>& words, const std::string& option)
{
    static std::string none;
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == option) return words[i + 1];
    none.clear();
    return none;
}

struct Connected {
    OwnedFd conn;
    int error = 0;  // errno of a failed connect
};

Connected connectTo(const std::string& address, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    Connected out{OwnedFd(::socket(AF_INET, SOCK_STREAM, 0)), 0};
    if (::connect(out.conn.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        out.error = errno;
        out.conn.reset();
    }
    return out;
}

// The gateway's answer to a REGISTER line sent to `address`.
std::string registerAt(const std::string& address, const std::string& line)
{
    Connected control = connectTo(address, 8081);
    if (!control.conn) return "connect: " + std::string(std::strerror(control.error));
    sendAll(control.conn.fd, line);
    return readLineFd(control.conn.fd, patience);
}

class UnitFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK(Hosts::ipv4Only);
        ASSERT_EQ(setOutsideAddress(true), "");
        outside = std::make_unique<UndoAtEnd>([] { return setOutsideAddress(false); });
        ca = makeTestCa();
        ASSERT_EQ(ca.problem, "");
        words = withSettings(execStart(UNIT_FILE), settingsOf(UNIT_SETTINGS_FILE));
        ASSERT_GT(words.size(), 1u) << "no ExecStart in " << UNIT_FILE;
        domain = valueOf(words, "-domain");
        ASSERT_FALSE(domain.empty()) << "the unit names no -domain";
    }

    void TearDown() override
    {
        if (gateway.pid > 0) stopProgram(gateway);
    }

    // The unit's command with this machine's paths; the tokens file holds
    // `token`.
    void startAsTheUnitDoes(const std::string& token)
    {
        const IssuedCertificate issued = issueCertificate(ca, "unit", {domain, "*." + domain}, "0a11");
        ASSERT_EQ(issued.problem, "");
        std::ofstream(ca.dir + "/tokens") << "# made with -new-token\n" << token;
        std::vector<std::string> args(words.begin() + 1, words.end());
        ASSERT_FALSE(valueOf(args, "-tls-cert").empty()) << "the unit serves no https";
        valueOf(args, "-tls-cert") = issued.certificate;
        valueOf(args, "-tls-key") = issued.key;
        ASSERT_EQ(valueOf(args, "-tokens-file"), "/etc/tarvelune-gateway/tokens");
        valueOf(args, "-tokens-file") = ca.dir + "/tokens";
        gateway = startProgram(GATEWAY_BINARY, args);
        ASSERT_TRUE(waitForOutput(gateway, "Registrations need", patience, true)) << gateway.err;
    }

    std::unique_ptr<UndoAtEnd> outside;
    TestCa ca;
    std::vector<std::string> words;
    std::string domain;
    Process gateway;
};

// On a public host the approval page's plain http is reached through the
// public ports only, where it is redirected to https; its own port stays
// on the loopback.
TEST_F(UnitFileTest, PublicPortsOnEveryAddressTheWebPortOnLoopbackOnly)
{
    const RunResult made = runProgram(GATEWAY_BINARY, {"-new-token"});
    ASSERT_EQ(made.status, 0) << made.err;
    startAsTheUnitDoes(made.out);
    for (const int port : {80, 443, 8081})
        EXPECT_TRUE(connectTo(outsideAddress, port).conn) << "nothing on " << outsideAddress << ":" << port;
    const Connected web = connectTo(outsideAddress, 3000);
    EXPECT_FALSE(web.conn) << "the approval page's own port answers on " << outsideAddress;
    EXPECT_EQ(web.error, ECONNREFUSED) << std::strerror(web.error);
    EXPECT_TRUE(connectTo("127.0.0.1", 3000).conn) << "the approval page's own port is gone from the loopback too";
    EXPECT_NE(maskLogTimes(gateway.err).find("/developer-tunnels/auth (127.0.0.1:3000, [::1]:3000)\n"),
              std::string::npos)
        << gateway.err;
}

TEST_F(UnitFileTest, ATokenFromNewTokenIsAcceptedAndOnlyIt)
{
    const RunResult made = runProgram(GATEWAY_BINARY, {"-new-token"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // The sample token's prefix, then 128 random bits; a second one differs.
    EXPECT_TRUE(std::regex_match(made.out, std::regex(TOKEN_PREFIX "[0-9a-f]{32}\n"))) << made.out;
    EXPECT_NE(runProgram(GATEWAY_BINARY, {"-new-token"}).out, made.out);
    startAsTheUnitDoes(made.out);
    const std::string token = made.out.substr(0, made.out.size() - 1);
    EXPECT_EQ(registerAt(outsideAddress, "REGISTER team-app token=" + token + "\n"), "SUCCESS team-app\n");
    EXPECT_EQ(registerAt(outsideAddress, "REGISTER other token=" + token + "x\n"),
              "ERROR token not accepted by this gateway: ask its operator for one, or leave out -token to wait for "
              "approval\n");
    EXPECT_EQ(gateway.err.find(token), std::string::npos) << "the token reached the log";
}

// README's table of the gateway's options: every option of -h, with its
// default, and no other.
TEST(Readme, GatewayOptionsTableMatchesTheHelp)
{
    const RunResult help = runProgram(GATEWAY_BINARY, {"-h"});
    ASSERT_EQ(help.status, 0);
    std::map<std::string, std::string> listed;
    const std::regex entry("\n  -(\\S+)( string)?\n    \t[^\n]*?( \\(default \"([^\"]*)\"\\))?(?=\n)");
    for (std::sregex_iterator it(help.err.begin(), help.err.end(), entry), end; it != end; ++it)
        listed[(*it)[1]] = (*it)[4];
    std::ifstream readme(README_FILE);
    std::map<std::string, std::string> table;
    const std::regex row("\\| `-(\\S+)` \\| (`([^`]*)`)? ?\\|.*");
    for (std::string line; std::getline(readme, line);) {
        std::smatch match;
        if (std::regex_match(line, match, row)) table[match[1]] = match[3];
    }
    EXPECT_GT(listed.size(), 10u) << help.err;
    EXPECT_EQ(table, listed);
}

}  // namespace
