// The gateway's text handling on its own: names, Host headers, request
// heads, forms, REGISTER lines, tokens and durations. Everything here
// parses input from outside, so the edges matter.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gateway/config.hpp"
#include "gateway/fleet/base64.hpp"
#include "gateway/fleet/http_answer.hpp"
#include "gateway/fleet/peer_lines.hpp"
#include "gateway/fleet/peer_owners.hpp"
#include "gateway/tunnels/control_side.hpp"
#include "gateway/approval/form.hpp"
#include "gateway/http/absolute_target.hpp"
#include "gateway/http/html.hpp"
#include "gateway/http/http_head.hpp"
#include "gateway/http/set_cookie.hpp"
#include "gateway/streams/listener.hpp"
#include "gateway/routing/names.hpp"
#include "gateway/tunnels/random_id.hpp"
#include "gateway/tunnels/registry.hpp"
#include "gateway/routing/served_hosts.hpp"
#include "gateway/approval/tokens.hpp"

namespace {

using namespace tunnel;

// A label is one to 63 characters, lower-case letters, digits and inner hyphens. Upper case is
// refused rather than folded, so a caller holding text from outside has to lower it first, as
// subdomainFromHost does when it turns "App" into "app".
TEST(GatewayNames, DnsLabels)
{
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases{
        {"a", true},          {"a-b-c", true},       {"0", true},           {"9lives", true},
        {std::string(63, 'z'), true},                {std::string(64, 'z'), false},
        {"", false},          {"-a", false},         {"a-", false},         {"A", false},
        {"a_b", false},       {"a.b", false},        {"a b", false},        {"\xc3\xa4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDnsLabel(c.name), c.valid) << c.name;
}

TEST(GatewayNames, ReadableNamesAreFreshLabels)
{
    const std::string first = readableName();
    // regex_match has to cover the whole string, so an extra character before or after the two
    // words and four digits fails here.
    EXPECT_TRUE(std::regex_match(first, std::regex("[a-z]+-[a-z]+-[0-9]{4}"))) << first;
    EXPECT_TRUE(isDnsLabel(first));
    bool differs = false;
    // A single repeat is no failure, since two draws may be equal by chance. The loop stops at the
    // first name that differs, and the test fails only when 20 further draws all equal the first.
    for (int i = 0; i < 20 && !differs; ++i) differs = readableName() != first;
    EXPECT_TRUE(differs);
}

TEST(GatewayNames, TunnelFromHost)
{
    struct Case {
        std::string host;
        std::string domain;
        std::optional<std::string> name;
    };
    // The name is what stands before ".localhost" or before the configured domain, and localhost
    // works even when a domain is set. Case, one trailing dot and a numeric port do not count:
    // "app.localhost.:8080" gives "app". What remains must be a single DNS label, so
    // "a.b.localhost" and "app_x.localhost" give nothing, and so does the bare domain.
    const std::vector<Case> cases{
        {"app.localhost", "", "app"},
        {"app.localhost:8080", "", "app"},
        {"App.LOCALHOST:8080", "", "app"},
        {"app.localhost.", "", "app"},
        {"app.localhost.:8080", "", "app"},
        {"app.dev.example", "dev.example", "app"},
        {"app.Dev.Example:443", "dev.example", "app"},
        {"app.localhost", "dev.example", "app"},
        {"app.dev.example", "", std::nullopt},
        {"localhost:8080", "", std::nullopt},
        {".localhost", "", std::nullopt},
        {"a.b.localhost", "", std::nullopt},
        {"app_x.localhost", "", std::nullopt},
        {"applocalhost", "", std::nullopt},
        {"app.localhost:80x", "", std::nullopt},
        {"[::1]:8080", "", std::nullopt},
        {"127.0.0.1", "", std::nullopt},
        {"dev.example", "dev.example", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(subdomainFromHost(c.host, c.domain), c.name) << c.host << " / " << c.domain;
}

TEST(GatewayHttp, ParsesRequestLineAndHeaders)
{
    // The head has two Host lines in different case, one with extra spaces around its value, and a
    // header with no value at all, so that the lookups below cover repeats, trimming and
    // emptiness.
    const std::string head = "POST /a?b=c HTTP/1.1\r\nHost:  x.localhost:8080 \r\nhost: second\r\nX-Empty:\r\n\r\n";
    auto parsed = parseHead(head);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->method, "POST");
    EXPECT_EQ(parsed->target, "/a?b=c");
    EXPECT_EQ(parsed->version, "HTTP/1.1");
    // Lookup ignores the case of the name and returns the values in the order they came, with the
    // spaces around them gone. Repeated headers are kept here, so whoever needs a single Host must
    // check for a second one.
    EXPECT_EQ(headerValues(*parsed, "HOST"), (std::vector<std::string_view>{"x.localhost:8080", "second"}));
    EXPECT_EQ(headerValues(*parsed, "x-empty"), (std::vector<std::string_view>{""}));
    // A header that is absent gives an empty list, while X-Empty above gives a list with one empty
    // value. Callers can tell the two apart.
    EXPECT_TRUE(headerValues(*parsed, "Content-Length").empty());
    EXPECT_TRUE(parseHead("GET / HTTP/1.0\n\n"));  // bare line feeds
    // A tab and bytes above 0x7f are allowed inside a value. The blank line that ends the head may
    // also be a bare line feed after lines that end in CR LF.
    EXPECT_TRUE(parseHead("GET / HTTP/1.0\r\nX-Tab: a\tb\r\nX-Bytes: \xc3\xa9\xff\r\n\n"));
}

TEST(GatewayHttp, RejectsMalformedHeads)
{
    // The head with a zero byte is built with its length, 29, because a std::string made from the
    // literal alone would stop at that byte and hold just the 23 characters up to "Host: a". The
    // case would then test a cut-off head instead of a control byte.
    const std::vector<std::string> heads{
        "",
        "\r\n",
        "GET /\r\n\r\n",
        "GET  / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1 extra\r\n\r\n",
        "GET / FTP/1.1\r\n\r\n",
        "G(T / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
        "GET / HTTP/1.1\r\n: empty name\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",
        // Lines end in CR LF or LF only, and hold no control byte but tab.
        "GET / HTTP/1.1\r\nHost: a\rX-Forwarded-For: 6.6.6.6\r\n\r\n",
        "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r",
        std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29),
        "GET / HTTP/1.1\r\nHost: a\x1b[2J\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n",
        "GET / HTTP/1.1\r\nX\x01: a\r\n\r\n",
    };
    for (const auto& head : heads) EXPECT_FALSE(parseHead(head)) << head;
}

// A whole URL as the target: its host replaces Host where Host was, the
// target becomes its path; every other byte stays.
TEST(GatewayHttp, AbsoluteTargetsBecomePaths)
{
    const std::vector<std::pair<std::string, std::string>> rows{
        {"GET http://b.localhost:8080/x?y HTTP/1.1\r\nA: 1\r\nHost: a.localhost\r\nB: 2\r\n\r\n",
         "GET /x?y HTTP/1.1\r\nA: 1\r\nHost: b.localhost:8080\r\nB: 2\r\n\r\n"},
        {"OPTIONS HTTPS://[::1] HTTP/1.0\n\n", "OPTIONS / HTTP/1.0\nHost: [::1]\r\n\n"},
        {"GET http://b.localhost?q HTTP/1.1\r\nhost: a\r\n\r\n", "GET /?q HTTP/1.1\r\nHost: b.localhost\r\n\r\n"},
        // Targets that are not URLs stay as they are.
        {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"CONNECT b.localhost:443 HTTP/1.1\r\nHost: a\r\n\r\n", "CONNECT b.localhost:443 HTTP/1.1\r\nHost: a\r\n\r\n"},
    };
    // The optional from parseRequest goes straight into inOriginForm, so one check covers a
    // failure in either step. The comparison is on the whole text, which also catches a change to
    // a header that should have been left as it was.
    for (const auto& [sent, rebuilt] : rows) {
        auto request = inOriginForm(parseRequest(sent));
        ASSERT_TRUE(request) << sent;
        EXPECT_EQ(request->text, rebuilt);
    }
    // These targets are refused as a whole, not repaired: another scheme, no scheme, no host, a
    // user name, a port that is empty or above 65535, a fragment, a percent escape in the host,
    // and a bracket that is not closed.
    for (const std::string target : {"ftp://b/x", "b.localhost/x", "http://", "http:///x", "http://u@b/x",
                                     "http://b:70000/x", "http://b:/x", "http://b/x#f", "http://b%2e/x",
                                     "http://[::1/x"})
        EXPECT_FALSE(inOriginForm(parseRequest("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"))) << target;
    // parseHead alone accepts two Host lines, but a request with a whole URL as its target is
    // refused when it has them, as there is no single line for the URL's host to replace.
    EXPECT_FALSE(inOriginForm(parseRequest("GET http://b/ HTTP/1.1\r\nHost: a\r\nHost: c\r\n\r\n")));
}

TEST(GatewayCookies, DomainCoveringMoreThanTheTunnelIsDropped)
{
    struct Case {
        std::string sent;
        std::string shown;
    };
    // Only the Domain attribute is taken out, and the cookie itself stays, so the browser ties it
    // to the host that sent it. Each Domain is judged by itself: of the two in
    // "Domain=example.test; Domain=known.example.test" only the first goes. A Domain without a
    // value goes too.
    const std::vector<Case> cases{
        {"sid=1; Domain=example.test; Path=/", "sid=1; Path=/"},          // the gateway's domain
        {"sid=1; Domain=.Example.Test", "sid=1"},                         // the same, as browsers read it
        {"sid=1; Domain=victim-b.example.test; Secure", "sid=1; Secure"},  // another tenant
        {"sid=1; Domain=x.known.example.test", "sid=1"},                  // not the tunnel's host
        {"sid=1; Domain=localhost", "sid=1"},
        {"sid=1; Domain=evil.example", "sid=1"},
        {"sid=1; Domain", "sid=1"},
        {"sid=1; Domain=example.test; Domain=known.example.test", "sid=1; Domain=known.example.test"},
        // The attribute's name in any case, as browsers read it.
        {"sid=1; domain=example.test", "sid=1"},
        {"sid=1; DOMAIN=victim-b.example.test", "sid=1"},
        {"sid=1; DoMaIn = EXAMPLE.TEST ; Path=/", "sid=1; Path=/"},
        // The tunnel's own host stays, in any case, with or without the dot.
        {"sid=1; domain=known.example.test; HttpOnly", "sid=1; domain=known.example.test; HttpOnly"},
        {"sid=1; Domain=.KNOWN.example.test", "sid=1; Domain=.KNOWN.example.test"},
        {"sid=1; Domain=known.localhost", "sid=1; Domain=known.localhost"},
        {"sid=1; Path=/; Max-Age=60", "sid=1; Path=/; Max-Age=60"},
        {"sid=1", "sid=1"},
    };
    // With the name "known" and the domain "example.test" the tunnel has two hosts of its own,
    // known.example.test and known.localhost, which is why the table keeps a Domain naming either.
    for (const auto& c : cases) EXPECT_EQ(cookieForTunnel(c.sent, "known", "example.test"), c.shown) << c.sent;
}

TEST(GatewayCookies, HeadIsRebuiltOnlyForACookieThatChanges)
{
    // This head has bare line feeds and two spaces before "z", which a rebuild would change. They
    // show that nullopt means the bytes go on exactly as they came.
    const std::string kept = "HTTP/1.1 200 OK\nSet-Cookie: a=1; Domain=known.example.test\nX-Y:  z\n\n";
    auto head = parseAnswerHead(kept);
    ASSERT_TRUE(head);
    EXPECT_EQ(headForVisitor(kept, *head, "known", "example.test"), std::nullopt);
    const std::string sent = "HTTP/1.1 200 OK\r\nset-cookie: a=1; Domain=example.test\r\nX-Y:  z\r\n\r\n";
    // The head is parsed again because headForVisitor takes the text together with its parsed
    // form, and the two must belong to the same answer.
    head = parseAnswerHead(sent);
    ASSERT_TRUE(head);
    // Once one cookie changes, the whole head is written anew: names keep their case, but the two
    // spaces after "X-Y:" become one.
    EXPECT_EQ(headForVisitor(sent, *head, "known", "example.test"),
              "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nX-Y: z\r\n\r\n");
}

TEST(GatewayForm, DecodesFields)
{
    struct Case {
        std::string encoded;
        std::string name;
        std::optional<std::string> value;
    };
    // Names and values are both decoded: "+" is a space, "%2b" a real plus, and "x%3Dy" is the
    // name "x=y". The first of two equal names wins. A field without "=" has an empty value,
    // whereas a missing field or a broken escape such as "%4" gives nothing, so a damaged value is
    // not passed on half decoded.
    const std::vector<Case> cases{
        {"a=1&b=2", "b", "2"},
        {"a=1&b=2", "c", std::nullopt},
        {"a=x+y%21%2b", "a", "x y!+"},
        {"a=%41%6a", "a", "Aj"},
        {"a=", "a", ""},
        {"a", "a", ""},
        {"a=1&a=2", "a", "1"},
        {"&&a=1", "a", "1"},
        {"x%3Dy=1", "x=y", "1"},
        {"a=%4", "a", std::nullopt},
        {"a=%", "a", std::nullopt},
        {"a=%zz", "a", std::nullopt},
        {"ab=1", "a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(formValue(c.encoded, c.name), c.value) << c.encoded << " " << c.name;

    // The target is cut at its first question mark and a later one belongs to the query, so
    // "/p?q=1?2" gives "/p" and "q=1?2".
    EXPECT_EQ(splitTarget("/p?q=1?2").path, "/p");
    EXPECT_EQ(splitTarget("/p?q=1?2").query, "q=1?2");
    EXPECT_EQ(splitTarget("/p").query, "");
}

TEST(GatewayHtml, EscapesEverythingThatCouldBreakOut)
{
    // Text that already looks escaped is escaped again, "&amp;" becoming "&amp;amp;", so each text
    // must go through escapeHtml exactly once.
    EXPECT_EQ(escapeHtml("<a href=\"x\" title='y'>&amp;</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
    // htmlPage escapes the title in both places it is used but inserts the body as it is. Whoever
    // builds a body must escape the outside text in it beforehand.
    const std::string page = htmlPage("<b>", "<p>body</p>\n");
    EXPECT_NE(page.find("<title>&lt;b&gt; - "), std::string::npos);
    EXPECT_NE(page.find("<h1>&lt;b&gt;</h1>\n<p>body</p>\n"), std::string::npos);
}

TEST(GatewayControl, ParsesRegisterLines)
{
    struct Case {
        std::string line;  // already trimmed
        std::optional<RegisterRequest> request;
    };
    // What follows "REGISTER " is split at the first " token=", with its leading space. That is
    // why "REGISTER  token=tvt_x" has an empty name, while "REGISTER token=tvt_x" has the name
    // "token=tvt_x" and no token. Everything after the split is the token, spaces included. Names
    // are not judged here: " app" and "My App" come through as they are, so the caller must check
    // them.
    const std::vector<Case> cases{
        {"REGISTER app", RegisterRequest{"app", "", false}},
        {"REGISTER random token=tvt_x", RegisterRequest{"random", "tvt_x", true}},
        {"REGISTER app token=", RegisterRequest{"app", "", true}},
        {"REGISTER app token=a b", RegisterRequest{"app", "a b", true}},
        {"REGISTER", RegisterRequest{"", "", false}},
        {"REGISTER  token=tvt_x", RegisterRequest{"", "tvt_x", true}},
        {"REGISTER  app", RegisterRequest{" app", "", false}},
        {"REGISTER my app", RegisterRequest{"my app", "", false}},
        {"REGISTER My App token=tvt_x", RegisterRequest{"My App", "tvt_x", true}},
        {"REGISTER token=tvt_x", RegisterRequest{"token=tvt_x", "", false}},
        {"REGISTER a token=b token=c", RegisterRequest{"a", "b token=c", true}},
        {"REGISTERapp", std::nullopt},
        {"register app", std::nullopt},
        {"DATA 1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parseRegister(c.line);
        // This has to be an ASSERT: if only one side had a value, the comparisons below would read
        // an empty optional.
        ASSERT_EQ(parsed.has_value(), c.request.has_value()) << c.line;
        if (!parsed) continue;
        EXPECT_EQ(parsed->subdomain, c.request->subdomain) << c.line;
        EXPECT_EQ(parsed->token, c.request->token) << c.line;
        // The flag tells "token=" with nothing after it from a line with no token at all, as the
        // token is empty in both.
        EXPECT_EQ(parsed->tokenGiven, c.request->tokenGiven) << c.line;
    }
}

TEST(GatewayTokens, AcceptsOnlyWholeTokens)
{
    // Empty entries are dropped, so stray commas in a list cannot turn the empty string into an
    // accepted token.
    const std::vector<std::string> accepted = splitList(",tvt_one,,tvt_two,");
    EXPECT_EQ(accepted, (std::vector<std::string>{"tvt_one", "tvt_two"}));
    EXPECT_TRUE(tokenAccepted(accepted, "tvt_one"));
    EXPECT_TRUE(tokenAccepted(accepted, "tvt_two"));
    // Each of these is close to an accepted token: nothing, a shared prefix, one character short,
    // one too many, another case, and the joined list itself.
    for (std::string given : {"", "tvt_", "tvt_on", "tvt_one2", "TVT_ONE", "tvt_one,tvt_two"})
        EXPECT_FALSE(tokenAccepted(accepted, given)) << given;
    // An empty list accepts no token. It does not mean that tokens are switched off.
    EXPECT_FALSE(tokenAccepted({}, "anything"));
    EXPECT_TRUE(sameSecret("", ""));
    EXPECT_FALSE(sameSecret("", "a"));
    // A comparison that started the shorter text over when it ran out would take "abab" for "ab",
    // so the lengths must count as well.
    EXPECT_FALSE(sameSecret("abab", "ab"));
}

TEST(GatewayTokens, TokensFileLines)
{
    // Spaces, tabs and the CR around a line are trimmed before it is looked at, so an indented "#"
    // still starts a comment. Further in, "#" is part of the token, as in "tvt_#c". The last line
    // counts without a line feed.
    const TokenLines lines = tokenLines("# team tokens\r\n\r\n  tvt_a \r\n\ttvt_b\t\n   # tvt_old\ntvt_#c\nlast");
    EXPECT_EQ(lines.tokens, (std::vector<std::string>{"tvt_a", "tvt_b", "tvt_#c", "last"}));
    EXPECT_EQ(lines.problem, "");
    EXPECT_TRUE(tokenLines("").tokens.empty());
    EXPECT_TRUE(tokenLines("\n \n#\n").tokens.empty());
    // 256 characters is the longest token allowed; the table in the next test refuses 257.
    EXPECT_EQ(tokenLines(std::string(256, 'a')).tokens, std::vector<std::string>{std::string(256, 'a')});
}

// One line that is not a token refuses the whole file, naming the line.
TEST(GatewayTokens, TokensFileWithALineThatIsNoToken)
{
    const std::string control = "line 2 is not a token: it holds a space, a control character or a byte that is not ASCII";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"tvt_a\n" + std::string(1000, '\0') + "\n", control},
        {"tvt_a\ntvt_b tvt_c\n", control},
        {"tvt_a\ntvt_\x7f\n", control},
        {"tvt_a\ntvt_\xc3\xa9\n", control},
        {"tvt_a\n" + std::string(257, 'a') + "\n", "line 2 is not a token: longer than 256 characters"},
        {"#\n\n\x01\n", "line 3 is not a token: it holds a space, a control character or a byte that is not ASCII"},
    };
    for (const auto& [text, problem] : cases) {
        const TokenLines lines = tokenLines(text);
        EXPECT_EQ(lines.problem, problem) << text.substr(0, 40);
        EXPECT_TRUE(lines.tokens.empty());
    }
}

TEST(GatewayServedHosts, HostHeaders)
{
    // The configured domain is lowered and loses its trailing dot here. A Host header gets only
    // the first of these: "DEV.EXAMPLE:3000" is served, "dev.example.:3000" is not.
    const ServedHosts mine = localHosts("Dev.Example.", 3000);
    struct Case {
        std::string host;
        bool served;
    };
    // The port is compared as a number made of digits only, so "03000" equals 3000 while "+3000",
    // "3000x" and 65536 are refused. Hosts must match whole: names below localhost or the domain
    // are not served, nor is another loopback address such as 127.0.0.2.
    const std::vector<Case> cases{
        {"localhost:3000", true},      {"LOCALHOST:3000", true},      {"127.0.0.1:3000", true},
        {"[::1]:3000", true},          {"dev.example:3000", true},    {"DEV.EXAMPLE:3000", true},
        {"localhost", false},          {"localhost:80", false},       {"localhost:30000", false},
        {"localhost:03000", true},     {"localhost:", false},         {"localhost:+3000", false},
        {"localhost:3000x", false},    {"localhost:65536", false},    {"localhost.:3000", false},
        {"x.localhost:3000", false},   {"127.0.0.2:3000", false},     {"[::1]", false},
        {"[::1:3000", false},          {"::1:3000", false},           {"[::1]x:3000", false},
        {"dev.example.:3000", false},  {"evil.dev.example:3000", false}, {"dev.example.evil:3000", false},
        {":3000", false},              {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(servesHost(mine, c.host), c.served) << c.host;

    // Without a port in the Host header a browser means port 80.
    const ServedHosts onEighty = localHosts("", 80);
    EXPECT_TRUE(servesHost(onEighty, "localhost"));
    EXPECT_TRUE(servesHost(onEighty, "localhost:80"));
    EXPECT_FALSE(servesHost(onEighty, "dev.example"));
    EXPECT_EQ(onEighty.size(), 3u);
}

TEST(GatewayServedHosts, Origins)
{
    const ServedHosts mine = localHosts("dev.example", 3000);
    struct Case {
        std::string origin;
        bool served;
    };
    // An origin is a scheme, a host and a port and nothing more, so even a trailing slash is
    // refused. Without a port it means 80 under http, which is not 3000. The "null" that browsers
    // send for an opaque origin matches nothing.
    const std::vector<Case> cases{
        {"http://localhost:3000", true},   {"HTTP://localhost:3000", true}, {"http://[::1]:3000", true},
        {"http://dev.example:3000", true}, {"https://localhost:3000", false}, {"http://localhost", false},
        {"http://localhost:3000/", false}, {"http://evil.example", false},  {"null", false},
        {"http://", false},                {"", false},                    {"localhost:3000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(servesOrigin(mine, c.origin), c.served) << c.origin;
}

// A host reached over https: a URL without a port means 443, and only an
// https origin is its own.
TEST(GatewayServedHosts, OverHttps)
{
    const ServedHosts onDefault = domainHosts("dev.example", 443, true);
    const ServedHosts onOther = domainHosts("dev.example", 8443, true);
    struct Case {
        const ServedHosts* hosts;
        std::string value;
        bool host;    // served as a Host header
        bool origin;  // served as an Origin header
    };
    // A Host value has no scheme and an Origin value must have one, so no row is true in both
    // columns. The rows with http show that the right host and port are not enough when the scheme
    // differs.
    const std::vector<Case> cases{
        {&onDefault, "dev.example", true, false},          {&onDefault, "dev.example:443", true, false},
        {&onDefault, "dev.example:80", false, false},      {&onDefault, "https://dev.example", false, true},
        {&onDefault, "https://dev.example:443", false, true}, {&onDefault, "http://dev.example", false, false},
        {&onOther, "dev.example:8443", true, false},       {&onOther, "https://dev.example:8443", false, true},
        {&onOther, "http://dev.example:8443", false, false}, {&onOther, "dev.example", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(servesHost(*c.hosts, c.value), c.host) << c.value;
        EXPECT_EQ(servesOrigin(*c.hosts, c.value), c.origin) << c.value;
    }
    EXPECT_EQ(urlHost("dev.example", 443, true), "dev.example");
    // The port is left out only when it is the default of the scheme in use. Port 80 is not the
    // default of https, so it must be written or the URL would lead to 443.
    EXPECT_EQ(urlHost("dev.example", 80, true), "dev.example:80");
}

TEST(GatewayIds, AreLongRandomHex)
{
    const std::string a = randomId(), b = randomId();
    // 32 hex digits hold 128 bits, and their fixed length and alphabet let an id stand in a URL or
    // a line of the protocol without escaping.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, b);
    // The bound itself is excluded: randomBelow(7) gives 0 to 6. A single draw would often miss an
    // off-by-one, a thousand hardly can.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(randomBelow(7), 7u);
}

// The approval page's own port never listens beyond the loopback.
TEST(GatewayConfig, WebPortAddressesAreLoopbackOnly)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(loopbackAddresses({"127.0.0.1", "::1"}), (List{"127.0.0.1", "::1"}));
    EXPECT_EQ(loopbackAddresses({"127.0.0.1"}), (List{"127.0.0.1"}));
    // A wildcard address becomes the loopback of its own family, so listening everywhere shrinks
    // to listening locally.
    EXPECT_EQ(loopbackAddresses({"0.0.0.0", "::"}), (List{"127.0.0.1", "::1"}));
    EXPECT_EQ(loopbackAddresses({"192.0.2.10", "127.0.0.2", "2001:db8::1"}), (List{"127.0.0.2"}));
    // An IPv4 address written in IPv6 form is not taken for a loopback. Given alone it leads to
    // both loopbacks rather than to an empty list.
    EXPECT_EQ(loopbackAddresses({"::ffff:192.0.2.10"}), (List{"127.0.0.1", "::1"}));
}

TEST(GatewayConfig, Durations)
{
    using std::chrono::milliseconds;
    struct Case {
        std::string text;
        std::optional<milliseconds> value;
    };
    // A number without a unit is in seconds, so "3" is 3000 ms. Zero, signs, fractions and
    // anything above 3600 s are refused, and so is "10m": the units are "s" and "ms" only.
    const std::vector<Case> cases{
        {"10s", milliseconds(10000)}, {"250ms", milliseconds(250)}, {"3", milliseconds(3000)},
        {"3600s", milliseconds(3600000)}, {"3601s", std::nullopt},  {"0s", std::nullopt},
        {"-1s", std::nullopt},        {"s", std::nullopt},          {"", std::nullopt},
        {"1.5s", std::nullopt},       {"10m", std::nullopt},        {"ms", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.value) << c.text;
    // Whole seconds are written in seconds and anything else in milliseconds, so 1500 ms is not
    // rounded to "1s" or "2s".
    EXPECT_EQ(durationText(milliseconds(600000)), "600s");
    EXPECT_EQ(durationText(milliseconds(1500)), "1500ms");
}

TEST(GatewayConfig, TokensFromTheCommandLineAndTheEnvironment)
{
    // Both sources add to one list, the command line first, and empty entries of the environment's
    // text are dropped.
    const ConfigParse parsed = parseConfig("gw", {"-tokens", "a,b"}, ",c,,d,");
    ASSERT_TRUE(parsed.config);
    EXPECT_EQ(parsed.config->tokens, (std::vector<std::string>{"a", "b", "c", "d"}));
    // No timeout was given here, so this is the default of ten minutes.
    EXPECT_EQ(parsed.config->approvalTimeout, std::chrono::milliseconds(600000));
    const ConfigParse none = parseConfig("gw", {"-approval-timeout", "90s"});
    ASSERT_TRUE(none.config);
    EXPECT_TRUE(none.config->tokens.empty());
    EXPECT_EQ(none.config->approvalTimeout, std::chrono::milliseconds(90000));
}

TEST(GatewayConfig, TestTimeouts)
{
    using std::chrono::milliseconds;
    Config config;
    // The return value is the problem, so nullopt means success. The names in the text map to
    // headTime, firstLineTime and pageTime.
    EXPECT_EQ(applyTestTimeouts(config, "head=200ms,first-line=1s,page=300ms"), std::nullopt);
    EXPECT_EQ(config.headTime, milliseconds(200));
    EXPECT_EQ(config.firstLineTime, milliseconds(1000));
    EXPECT_EQ(config.pageTime, milliseconds(300));
    const Config defaults;
    // The last text begins with a valid entry and is still refused as a whole. The others lack
    // "=", lack a value, give zero or use an unknown name.
    for (const std::string bad : {"head", "head=", "head=0ms", "tail=1s", "head=1s,page"}) {
        // Each text gets its own Config, so a value set by one cannot influence the next.
        Config unchanged;
        EXPECT_NE(applyTestTimeouts(unchanged, bad), std::nullopt) << bad;
    }
    EXPECT_EQ(defaults.headTime, milliseconds(30000));
    EXPECT_EQ(defaults.firstLineTime, milliseconds(30000));
    EXPECT_EQ(defaults.pageTime, milliseconds(30000));
}

// The registry's caps, where a client or a stranger could otherwise make the
// gateway hold ever more: lines for a control connection that is not read,
// and the ended sessions kept for their pages.
class GatewayRegistry : public testing::Test {
protected:
    // Waiting for approval: not yet in the registry's tunnels, as a
    // registration without a token.
    std::shared_ptr<Tunnel> pending(const std::string& name)
    {
        // The socket is not connected to anything. The tunnel is built directly and not entered
        // into the registry, which is the state a registration is in until someone approves it.
        return std::make_shared<Tunnel>(name, std::make_unique<Connection>(Socket(io)));
    }

    // Members are destroyed in reverse order, so io must stay declared before the registry:
    // sockets held by the registry's sessions have to be gone before the io_context they were made
    // on.
    asio::io_context io;
    Registry registry;
};

TEST_F(GatewayRegistry, AnnouncementsBeyondTheQueuesCapAreRefused)
{
    auto tunnel = pending("busy");
    // Nothing runs io in this test, so no line leaves the queue and the count is exact:
    // outQueueCapacity lines fit and the next one is refused.
    for (std::size_t i = 0; i < outQueueCapacity; ++i) ASSERT_TRUE(queueLine(*tunnel, "OPEN x\n")) << i;
    EXPECT_FALSE(queueLine(*tunnel, "OPEN x\n"));
}

TEST_F(GatewayRegistry, OnlyTheNewestEndedSessionsAreRemembered)
{
    std::vector<std::string> ids;
    // The "<=" is deliberate: it ends one session more than the registry keeps, so exactly the
    // first, "t0", must drop out and "t1" becomes the oldest one left.
    for (std::size_t i = 0; i <= endedSessionsKept; ++i) {
        auto tunnel = pending("t" + std::to_string(i));
        ids.push_back(openSession(registry, tunnel, {}));
        // Refusing is what moves a session from open to ended, and the reason given here is what
        // its record must still show below.
        refusePending(registry, tunnel, "ERROR expired\n", SessionEnd::expired);
    }
    EXPECT_EQ(registry.ended.size(), endedSessionsKept);
    EXPECT_EQ(findEnded(registry, ids.front()), nullptr) << "the oldest was kept";
    ASSERT_NE(findEnded(registry, ids[1]), nullptr);
    EXPECT_EQ(findEnded(registry, ids[1])->name, "t1");
    ASSERT_NE(findEnded(registry, ids.back()), nullptr);
    EXPECT_EQ(findEnded(registry, ids.back())->how, SessionEnd::expired);
}

// ---------------------------------------------------------------------------
// What the etcd link reads: base64 keys and values, HTTP/1.1 answers.

TEST(FleetParts, Base64RoundTripsEveryLengthAndRefusesWhatIsNotBase64)
{
    std::string bytes = "/tarvelune-gateway/names/app";
    // A zero byte and 0xff go in front so that nearly every piece holds bytes that are not text.
    // The loop then takes each length from zero up, which covers the three ways the last group can
    // be padded.
    bytes.insert(bytes.begin(), {'\0', '\xff'});
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const std::string piece = bytes.substr(0, length);
        EXPECT_EQ(base64Decode(base64Encode(piece)), piece) << length;
    }
    EXPECT_EQ(base64Encode("abc/d"), "YWJjL2Q=");
    // In turn: padding left out, padding in the middle, a character outside the alphabet, and
    // three padding signs. Decoding is strict and gives nothing rather than the part that was
    // readable.
    for (const char* wrong : {"YWJjL2Q", "YW=jL2Q=", "YWJj*2Q=", "Y==="}) EXPECT_EQ(base64Decode(wrong), std::nullopt);
}

// Three outcomes have to be told apart: a whole answer, nothing yet, and bytes that cannot become
// an answer. The last is an HttpAnswer with status 0 and closeAfter set, so a reader drops the
// connection instead of waiting for more.
struct AnswerCase {
    const char* name;
    std::string bytes;                // what has arrived
    std::optional<HttpAnswer> answer;  // nothing: wait for more
    std::string left;                 // what stays for the next answer
};

// GoogleTest finds this overload through the type's namespace and prints the case's name instead
// of a dump of its bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class HttpAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HttpAnswerTest, TakesOneWholeAnswer)
{
    const AnswerCase& c = GetParam();
    // takeHttpAnswer removes what it consumed from the string it is given, so it gets a copy of
    // the constant parameter.
    std::string unread = c.bytes;
    const std::optional<HttpAnswer> answer = takeHttpAnswer(unread);
    ASSERT_EQ(answer.has_value(), c.answer.has_value());
    if (answer) {
        EXPECT_EQ(answer->status, c.answer->status);
        EXPECT_EQ(answer->body, c.answer->body);
        EXPECT_EQ(answer->closeAfter, c.answer->closeAfter);
    }
    // This is checked without an answer too: an incomplete one must stay in the buffer untouched,
    // since the next call starts again from its first byte.
    EXPECT_EQ(unread, c.left);
}

// The blank line is missing on purpose, so each case can add its own length or chunk header. By
// itself this is the unfinished head of "HeadShort".
const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

// Chunk sizes are hexadecimal: in "Chunked", 3 covers {"a and b covers the 11 bytes ":"bcdefg"},
// joined into one body. The body is whole only after the chunk of size 0, so
// "ChunkedWithoutItsEnd" still waits. Where the bytes are not a valid answer, the buffer is
// emptied, as nothing after them can be read reliably.
INSTANTIATE_TEST_SUITE_P(
    Gateway, HttpAnswerTest,
    ::testing::Values(
        AnswerCase{"Length", okHead + "Content-Length: 2\r\n\r\n{}", HttpAnswer{200, "{}", false}, ""},
        AnswerCase{"LengthThenNext", okHead + "content-length: 2\r\n\r\n{}HTTP/1.1",
                   HttpAnswer{200, "{}", false}, "HTTP/1.1"},
        AnswerCase{"LengthShort", okHead + "Content-Length: 3\r\n\r\n{}", std::nullopt,
                   okHead + "Content-Length: 3\r\n\r\n{}"},
        AnswerCase{"HeadShort", okHead, std::nullopt, okHead},
        AnswerCase{"Chunked", okHead + "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\nb\r\n\":\"bcdefg\"}\r\n0\r\n\r\n",
                   HttpAnswer{200, "{\"a\":\"bcdefg\"}", false}, ""},
        AnswerCase{"ChunkedWithoutItsEnd", okHead + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", std::nullopt,
                   okHead + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"},
        AnswerCase{"ChunkSizeNotHex", okHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", HttpAnswer{0, "", true}, ""},
        AnswerCase{"Close", "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                   HttpAnswer{503, "", true}, ""},
        AnswerCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", HttpAnswer{0, "", true}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What a VISIT line asks for; a line that is not exactly one asks nothing.
TEST(FleetParts, VisitLines)
{
    const PeerVisit visit{"alpha", "0123abcd", "https", 8443};
    const std::string line = visitLine(visit);
    // visitLine writes the line feed, while parseVisit below takes the line without it, so the
    // reader must cut it off first.
    EXPECT_EQ(line, "VISIT alpha 0123abcd https 8443\n");
    const auto parsed = parseVisit("VISIT alpha 0123abcd https 8443");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "alpha");
    EXPECT_EQ(parsed->tunnel, "0123abcd");
    EXPECT_EQ(parsed->scheme, "https");
    EXPECT_EQ(parsed->port, 8443);
    // Fields are separated by exactly one space, the scheme is http or https, and the port is 1 to
    // 65535 with nothing after its digits. A line of another kind, such as PROOF, is refused in
    // the same way.
    for (const char* refused : {"VISIT alpha 0123abcd https", "VISIT alpha 0123abcd https 8443 more",
                                "VISIT alpha  0123abcd https 8443", "VISIT alpha 0123abcd ftp 21",
                                "VISIT alpha 0123abcd http 0", "VISIT alpha 0123abcd http 65536",
                                "VISIT alpha 0123abcd http 80x", "visit alpha 0123abcd http 80", "PROOF ab", ""})
        EXPECT_FALSE(parseVisit(refused)) << refused;
}

// What a PAGE line asks for; a line that is not exactly one asks nothing.
TEST(FleetParts, PageLines)
{
    // The visitor is an IPv6 address here because its colons must not disturb the split, which
    // goes by spaces.
    const PeerPage page{"https", 443, "2001:db8::7"};
    EXPECT_EQ(pageLine(page), "PAGE https 443 2001:db8::7\n");
    const auto parsed = parsePage("PAGE https 443 2001:db8::7");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, "https");
    EXPECT_EQ(parsed->port, 443);
    EXPECT_EQ(parsed->visitor, "2001:db8::7");
    // The visitor must be a literal IP address; "unknown" and a host name are refused, so nothing
    // has to be looked up later.
    for (const char* refused : {"PAGE https 443", "PAGE https 443 192.0.2.1 more", "PAGE ftp 21 192.0.2.1",
                                "PAGE http 0 192.0.2.1", "PAGE http 80 unknown", "PAGE http 80 host.example",
                                "VISIT a b http 80", ""})
        EXPECT_FALSE(parsePage(refused)) << refused;
}

// The owner a name's key names: a node's own value, and nothing for what
// no node writes.
TEST(FleetParts, OwnerValues)
{
    const auto owner = parseOwner(R"({"node":"n1","peer":"10.0.0.1:7000","tunnel":"ab12"})");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->node, "n1");
    EXPECT_EQ(owner->peer, "10.0.0.1:7000");
    EXPECT_EQ(owner->tunnel, "ab12");
    // An empty peer is a valid value and means that the owner gives no address. The key itself
    // must be there, as the first refused value below shows.
    const auto withoutPeer = parseOwner(R"({"node":"n1","peer":"","tunnel":"ab12"})");
    ASSERT_TRUE(withoutPeer);
    EXPECT_EQ(withoutPeer->peer, "");
    // An empty node, a tunnel that is a number, an array instead of an object, and text that is
    // not JSON all give nothing, so a foreign value under the key reads as no owner instead of
    // raising an error.
    for (const char* refused : {R"({"node":"n1","tunnel":"ab12"})", R"({"node":"","peer":"","tunnel":"ab12"})",
                                R"({"node":"n1","peer":"p","tunnel":7})", R"(["n1","p","ab12"])", "{", ""})
        EXPECT_FALSE(parseOwner(refused)) << refused;
}

}  // namespace
