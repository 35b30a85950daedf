#include "gateway/approval/approval_page.hpp"

#include <algorithm>
#include <chrono>

#include "gateway/limits/capped_read.hpp"
#include "gateway/approval/form.hpp"
#include "gateway/http/absolute_target.hpp"
#include "gateway/http/html.hpp"
#include "gateway/http/http_reply.hpp"
#include "gateway/http/own_answer.hpp"
#include "gateway/routing/https_redirect.hpp"
#include "gateway/routing/names.hpp"
#include "gateway/approval/tokens.hpp"
#include "shared/numbers.hpp"
#include "shared/output.hpp"
#include "shared/deadline.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

// The page decides whether a tunnel goes online: no framing (so no one can
// trick a click on Approve), no scripts, no leaking of the session id to
// other sites. "same-origin" rather than "no-referrer": under the latter a
// browser sends "Origin: null" with the page's own form, which the origin
// check must refuse.
constexpr std::string_view pageHeaders =
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'\r\n"
    "Referrer-Policy: same-origin\r\n";

const std::string newLink = "<p>Start the tunnel client again for a new link.</p>\n";

struct Reply {
    int status;
    std::string title;
    std::string bodyHtml;
    std::string_view extraHeaders = {};
};

// Where public URLs live as the operator's browser reaches them: under the
// domain when the page was asked for under it (a gateway on a public host),
// else under localhost. `host` is the request's Host, one this page serves.
std::string publicBase(const Gateway& gateway, std::string_view host)
{
    const Config& config = gateway.config;
    ServedHosts pages = domainHosts(config.domain, config.webPort);
    for (auto& page : domainHosts(config.domain, config.publicPort)) pages.push_back(std::move(page));
    if (tlsEnabled(config))
        for (auto& page : domainHosts(config.domain, config.httpsPort, true)) pages.push_back(std::move(page));
    if (servesHost(pages, host)) return urlHost(pages.front().name, config.publicPort);
    return "localhost:" + std::to_string(config.publicPort);
}

std::string publicUrl(std::string_view base, std::string_view name)
{
    return "http://" + std::string(name) + "." + std::string(base);
}

// "YYYY/MM/DD HH:MM:SS" in local time, as in the log.
std::string clockText(std::time_t when)
{
    std::string text = logPrefix(when);
    if (text.ends_with(' ')) text.pop_back();
    return text;
}

Reply unknownSession()
{
    return {404, "Unknown authorization request",
            "<p>This authorization request is unknown or has already been decided.</p>\n" + newLink};
}

Reply endedSession(const EndedSession& ended)
{
    const std::string name = "<strong>" + escapeHtml(ended.name) + "</strong>";
    if (ended.how == SessionEnd::displaced)
        return {409, "Name taken",
                "<p>The request to put " + name + " online is refused: while it waited for approval, a tunnel "
                "with an authtoken or an approval went online under that name.</p>\n" + newLink};
    if (ended.how == SessionEnd::expired)
        return {410, "Authorization request expired",
                "<p>The request to put " + name + " online has expired; the name is free again.</p>\n" + newLink};
    return {403, "Too many sign-in attempts",
            "<p>The request to put " + name + " online is refused: " + std::to_string(signInAttempts) +
                " sign-ins with a wrong authtoken.</p>\n" + newLink};
}

// What is asked, by whom and until when, then the sign-in form.
// On a node of a fleet the session id names its node, and the form names
// the session in its target too: any node the decision reaches can carry
// it to that node without reading the form. A gateway of its own posts to
// the page's plain path.
std::string formAction(const std::string& id)
{
    // Appended piece by piece: g++ 12 misreads the joined form as a write
    // out of bounds.
    std::string action(approvalPath);
    if (id.find('.') == std::string::npos) return action;
    action += "?session=";
    action += id;
    return action;
}

std::string requestPage(std::string_view base, const std::string& id, const Session& session)
{
    const std::string name = escapeHtml(session.tunnel->name);
    const std::string url = escapeHtml(publicUrl(base, session.tunnel->name));
    const ApprovalRequest& request = session.request;
    return "<p>A tunnel client asks to put <strong>" + name + "</strong> online at <code>" + url + "</code>.</p>\n"
           "<table>\n"
           "<tr><th>Name</th><td><code>" + name + "</code></td></tr>\n"
           "<tr><th>Asked at</th><td>" + clockText(request.asked) + "</td></tr>\n"
           "<tr><th>From</th><td><code>" + escapeHtml(request.from) + "</code></td></tr>\n"
           "<tr><th>Expires at</th><td>" + clockText(request.expires) + "</td></tr>\n"
           "</table>\n"
           "<p>Approve only a tunnel you expect: one you started yourself or, as this gateway's operator, one "
           "a developer you know asked you for. Deciding takes one of this gateway's authtokens.</p>\n"
           "<form method=\"post\" action=\"" + escapeHtml(formAction(id)) + "\">\n"
           "<input type=\"hidden\" name=\"session\" value=\"" + escapeHtml(id) + "\">\n"
           "<input type=\"hidden\" name=\"secret\" value=\"" + escapeHtml(session.secret) + "\">\n"
           "<p><label for=\"token\">Authtoken</label>\n"
           "<input type=\"password\" id=\"token\" name=\"token\" autocomplete=\"off\" required></p>\n"
           "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>\n"
           "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n"
           "</form>\n";
}

Reply noSessionId() { return {400, "Bad request", "<p>The link has no session id.</p>\n"}; }

Reply showSession(std::string_view base, const std::string& id, const SessionView& view)
{
    if (view.ended) return endedSession(*view.ended);
    if (!view.session) return unknownSession();
    return {200, "Authorize tunnel", requestPage(base, id, *view.session)};
}

Task<Reply> showRequest(Gateway& gateway, std::string base, std::string query)
{
    auto id = formValue(query, "session");
    if (!id) co_return noSessionId();
    const SessionView view = co_await viewSession(gateway.names, *id);
    co_return showSession(base, *id, view);
}

Reply lockedOut(std::chrono::milliseconds left)
{
    return {429, "Too many wrong authtokens",
            "<p>Sign-in refused: " + escapeHtml(lockoutText(left)) + ".</p>\n"};
}

// What the page says after a wrong token: the tries left are the fewer of
// the session's and the address's, and both limits are named.
std::string triesLeftHtml(int sessionLeft, int addressLeft, const LimitCaps& caps)
{
    const int left = std::min(sessionLeft, addressLeft);
    return "<p><strong>That is not one of this gateway's authtokens.</strong> " + std::to_string(left) +
           (left == 1 ? " try" : " tries") + " left: this request is refused after " +
           std::to_string(signInAttempts) + " wrong authtokens, and an address that sends " +
           std::to_string(caps.tokenFailures) + " (on the approval page and the control port together) may not "
           "try one for " + durationText(caps.lockout) + ".</p>\n";
}

Reply triesLeft(const Gateway& gateway, std::string_view base, const std::string& id, const Session& session,
                int tries, int addressLeft)
{
    return {403, "Sign-in failed",
            triesLeftHtml(signInAttempts - tries, addressLeft, gateway.limits.caps) + requestPage(base, id, session)};
}

// A wrong token counts against the session; the last allowed one refuses
// the registration, so guessing ends there.
// `addressLeft` is what the address may still send before its lockout (0:
// it has just begun).
Task<Reply> wrongToken(Gateway& gateway, std::string base, std::string id, Session session, int addressLeft)
{
    const Settled settled = co_await settleSession(gateway.names, id, Verdict::wrongToken, signInAttempts);
    if (!settled.found) co_return unknownSession();
    if (!settled.refused && addressLeft > 0)
        co_return triesLeft(gateway, base, id, session, settled.failedSignIns, addressLeft);
    if (!settled.refused) co_return lockedOut(gateway.limits.caps.lockout);
    co_return endedSession(EndedSession{settled.name, SessionEnd::locked});
}

// What the form says before any token is tried: a refusal, or nothing
// when a token is there to try.
std::optional<Reply> formRefusal(std::string_view base, std::string_view body, const std::string& id,
                                 const Session& session)
{
    auto secret = formValue(body, "secret");
    if (!secret || !sameSecret(session.secret, *secret))
        return Reply{403, "Decision refused",
                     "<p>The form's secret is missing or wrong. Open the link from the tunnel client again and "
                     "decide there.</p>\n"};
    auto decision = formValue(body, "decision");
    if (decision != "approve" && decision != "deny")
        return Reply{400, "Bad request", "<p>The decision must be approve or deny.</p>\n"};
    if (formValue(body, "token").value_or("").empty())
        return Reply{403, "Sign-in required",
                     "<p><strong>Sign in with one of this gateway's authtokens to decide.</strong></p>\n" +
                         requestPage(base, id, session)};
    return std::nullopt;
}

Reply noFormSessionId() { return {400, "Bad request", "<p>The form has no session id.</p>\n"}; }

Reply decided(std::string_view base, const std::string& tunnelName, bool deny)
{
    const std::string name = escapeHtml(tunnelName);
    if (deny) {
        return {200, "Tunnel denied", "<p><strong>" + name + "</strong> stays offline.</p>\n"};
    }
    const std::string url = escapeHtml(publicUrl(base, tunnelName));
    return {200, "Tunnel approved",
            "<p><strong>" + name + "</strong> is online at <a href=\"" + url + "\">" + url + "</a>.</p>\n"};
}

// Approved, but the fleet's store would not give the tunnel its name: the
// page says so rather than that it is online.
Reply notPutOnline(const Settled& settled)
{
    return {409, "Tunnel not online",
            "<p><strong>" + escapeHtml(settled.name) + "</strong> was approved but cannot go online: " +
                escapeHtml(settled.notOnline) + ". Its client was told.</p>\n"};
}

// The token decides; a wrong one counts against the address as on the
// control port, and an address locked out is not even asked.
Task<Reply> decide(Gateway& gateway, std::string base, std::string body, std::string key)
{
    auto id = formValue(body, "session");
    if (!id) co_return noFormSessionId();
    const SessionView view = co_await viewSession(gateway.names, *id);
    if (view.ended || !view.session) co_return showSession(base, *id, view);
    if (auto refusal = formRefusal(base, body, *id, *view.session)) co_return std::move(*refusal);
    const bool right = tokenAccepted(*tokensInUse(gateway.tokens), formValue(body, "token").value_or(""));
    const TokenVerdict verdict = tryToken(gateway.limits, key, right, LimitClock::now());
    if (verdict.lockedOut) co_return lockedOut(*verdict.lockedOut);
    if (verdict.lockoutStarted) {
        add(gateway.metrics.lockouts);
        logLine(lockoutLogLine(gateway.limits, key));
    }
    if (!verdict.accepted)
        co_return co_await wrongToken(gateway, base, *id, *view.session,
                                      failuresLeft(gateway.limits, key, LimitClock::now()));
    const bool deny = formValue(body, "decision") == "deny";
    const Settled settled =
        co_await settleSession(gateway.names, *id, deny ? Verdict::deny : Verdict::approve, signInAttempts);
    if (!settled.found) co_return unknownSession();
    if (!settled.notOnline.empty()) co_return notPutOnline(settled);
    co_return decided(base, settled.name, deny);
}

// The body's length: one Content-Length header, nothing else.
std::optional<std::size_t> contentLength(const RequestHead& head)
{
    if (!headerValues(head, "Transfer-Encoding").empty()) return std::nullopt;
    auto values = headerValues(head, "Content-Length");
    if (values.size() != 1) return std::nullopt;
    auto length = parseDecimal(values.front(), SIZE_MAX);
    if (!length) return std::nullopt;
    return static_cast<std::size_t>(*length);
}

// Over https, browsers are told to come back to the page over https only,
// for a year: the operator's token never crosses in the clear after the
// first visit.
constexpr std::string_view strictTransport = "Strict-Transport-Security: max-age=31536000\r\n";

std::string render(const Reply& reply, bool tls)
{
    std::string headers = std::string(pageHeaders) + std::string(reply.extraHeaders);
    if (tls) headers += strictTransport;
    return pageResponse(reply.status, reply.title, reply.bodyHtml, headers);
}

// What the request head alone decides: the reply, or else the length of
// the form to read for a decision and where the tunnel's public URL lives.
struct HeadAnswer {
    std::optional<Reply> reply;
    std::size_t formLength = 0;
    std::string publicBase{};
    std::string query{};  // of a page to show
    bool show = false;    // a GET for the session the query names
};

// A form posted by a page of another site is refused; a request without
// Origin comes from no page (or from a browser that predates Origin, which
// the form's secret covers).
bool foreignOrigin(const RequestHead& head, const ServedHosts& mine)
{
    auto origins = headerValues(head, "Origin");
    return origins.size() > 1 || (origins.size() == 1 && !servesOrigin(mine, origins.front()));
}

// A request that a tunnel passed on (its Host names a tunnel; the public
// side added X-Forwarded-For) and that reached this page: the tunnel's
// local port is the approval page's own, where the developer meant a web
// server of theirs to be.
bool passedThroughTunnel(const Gateway& gateway, const RequestHead& head)
{
    auto hosts = headerValues(head, "Host");
    return hosts.size() == 1 && subdomainFromHost(hosts.front(), gateway.config.domain) &&
           !headerValues(head, "X-Forwarded-For").empty();
}

// Said in words, with what to do; "Loop Detected" also tells the client's
// request rows what happened.
Reply reachesItself(const Gateway& gateway, const RequestHead& head)
{
    const std::string name = escapeHtml(*subdomainFromHost(headerValues(head, "Host").front(), gateway.config.domain));
    const std::string port = std::to_string(gateway.config.webPort);
    return {508, "Tunnel reaches the gateway itself",
            "<p>The tunnel <strong>" + name + "</strong> passes its requests to port " + port +
                " on the machine of its client, and there this gateway's approval page answers, not a web server "
                "of yours.</p>\n"
                "<p>Start your server on a port of its own and run the tunnel client for that port "
                "(<code>tarvelune-tunnel PORT</code>); or, if your server must have port " + port +
                ", start the gateway with <code>-web</code> and another port for its approval page.</p>\n"};
}

Reply badHttp() { return Reply{400, "Bad request", "<p>The request is not valid HTTP.</p>\n"}; }

Reply headTooLarge() { return Reply{431, "Request head too large", "<p>The request head is too large.</p>\n"}; }

HeadAnswer answerHead(const Gateway& gateway, const Request& request, const ServedHosts& mine)
{
    if (request.text.size() > approvalHeadLimit) return {headTooLarge()};
    const RequestHead* head = &request.head;
    auto hosts = headerValues(*head, "Host");
    if (hosts.size() != 1) return {Reply{400, "Bad request", "<p>The request needs exactly one Host header.</p>\n"}};
    if (!servesHost(mine, hosts.front()) && passedThroughTunnel(gateway, *head))
        return {reachesItself(gateway, *head)};
    if (!servesHost(mine, hosts.front()))
        return {Reply{421, "Misdirected request",
                      "<p>This page answers only under the gateway's own host names, such as localhost.</p>\n"}};
    const Target target = splitTarget(head->target);
    if (target.path != approvalPath)
        return {Reply{404, "Page not found", "<p>This gateway only serves tunnel authorization.</p>\n"}};
    const std::string base = publicBase(gateway, hosts.front());
    if (head->method == "GET") return {std::nullopt, 0, base, std::string(target.query), true};
    if (head->method != "POST")
        return {Reply{405, "Method not allowed", "<p>Use GET or POST.</p>\n", "Allow: GET, POST\r\n"}};
    if (foreignOrigin(*head, mine))
        return {Reply{403, "Cross-site request refused",
                      "<p>Decisions are taken only from this gateway's own page.</p>\n"}};
    auto length = contentLength(*head);
    if (!length) return {Reply{411, "Length required", "<p>The form needs a Content-Length.</p>\n"}};
    if (*length > approvalBodyLimit) return {Reply{413, "Form too large", "<p>The form is too large.</p>\n"}};
    return {std::nullopt, *length, base};
}

}  // namespace

// Replies are built by plain functions and rendered before they reach a
// co_await: GCC 12 destroys a braced temporary inside a co_await twice.
Task<void> answerApproval(Connection& connection, const Request& request, Gateway& gateway, ServedHosts mine,
                          std::string addressKey, bool tls)
{
    Stream& stream = connection.stream;
    const HeadAnswer answer = answerHead(gateway, request, mine);
    if (answer.reply) co_return co_await answerAndClose(stream, render(*answer.reply, tls), gateway);
    if (answer.show) {
        const Reply shown = co_await showRequest(gateway, answer.publicBase, answer.query);
        co_return co_await answerAndClose(stream, render(shown, tls), gateway);
    }
    std::optional<std::string> form;
    {
        Deadline deadline(stream, gateway.config.pageTime);
        form = co_await readBody(connection.reader, answer.formLength);
    }
    if (!form) co_return closeStream(stream);
    const Reply reply = co_await decide(gateway, answer.publicBase, std::move(*form), std::move(addressKey));
    co_await answerAndClose(stream, render(reply, tls), gateway);
}

namespace {

Task<void> refuseAtOnce(Connection& connection, Gateway& gateway, Reply reply)
{
    co_await answerAndClose(connection.stream, render(reply, false), gateway);
}

}  // namespace

std::optional<std::string> targetSession(const Request& request)
{
    return formValue(splitTarget(request.head.target).query, "session");
}

Task<void> serveApprovalPage(std::unique_ptr<Connection> connection, Gateway& gateway)
{
    connection->kind.take(gateway.metrics, ConnectionKind::approvalPage);
    auto head = co_await readPageHead(*connection, gateway, approvalHeadLimit);
    if (!head) co_return;
    if (head->status == HeadStatus::tooLarge) co_return co_await refuseAtOnce(*connection, gateway, headTooLarge());
    auto request = parseRequest(std::move(head->head));
    if (request) request = inOriginForm(std::move(request));
    if (!request) co_return co_await refuseAtOnce(*connection, gateway, badHttp());
    if (auto redirect = httpsRedirect(gateway.config, *request))
        co_return co_await answerAndClose(connection->stream, std::move(*redirect), gateway);
    ServedHosts mine = localHosts(gateway.config.domain, gateway.config.webPort);
    co_await answerApproval(*connection, *request, gateway, std::move(mine), connection->addressKey, false);
}

}  // namespace tunnel
