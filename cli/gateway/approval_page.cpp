/*
 * Serves one request per connection: it shows a registration that waits for approval, or takes the
 * decision on it and puts the tunnel online or turns it away. serveApprovalPage reads the head,
 * answerHead settles what the head alone can settle, and only a POST of acceptable length has its
 * form read and passed to decide. Both work on the sessions in gateway.registry, found by the id
 * in the link: showRequest only looks, while decide takes the session out, so a second decision
 * finds none.
 */
#include "gateway/approval_page.hpp"

#include <charconv>
#include <chrono>

#include "gateway/form.hpp"
#include "gateway/html.hpp"
#include "gateway/http_head.hpp"
#include "gateway/http_reply.hpp"
#include "gateway/read_deadline.hpp"
#include "gateway/tokens.hpp"
#include "shared/output.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

// A browser sends its whole request at once; anything slower is not one.
constexpr auto requestTime = std::chrono::seconds(30);

// The page decides whether a tunnel goes online: no framing (so no one can
// trick a click on Approve), no scripts, no leaking of the session id.
constexpr std::string_view pageHeaders =
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

struct Reply {
    int status;
    // Goes into the page as markup, so whoever builds it must escape names, ids and URLs with
    // escapeHtml first.
    std::string title;
    std::string bodyHtml;
    // A view, not a copy: it must point at text that outlives the reply, such as a literal, with
    // each header ended by CRLF.
    std::string_view extraHeaders = {};
};

std::string publicUrl(const Gateway& gateway, std::string_view name)
{
    return "http://" + std::string(name) + ".localhost:" + std::to_string(gateway.config.publicPort);
}

// One answer for an id that never existed and for one already decided: the registry keeps nothing
// by which to tell them apart.
Reply unknownSession()
{
    return {404, "Unknown authorization request",
            "<p>This authorization request is unknown or has already been decided.</p>\n"
            "<p>Start the tunnel client again for a new link.</p>\n"};
}

// Changes nothing, so loading the link twice is harmless. The id and the session's secret travel
// in hidden fields, and decide checks both when the form comes back.
Reply showRequest(const Gateway& gateway, std::string_view query)
{
    auto id = formValue(query, "session");
    if (!id) return {400, "Bad request", "<p>The link has no session id.</p>\n"};
    const Session* session = findSession(gateway.registry, *id);
    if (!session) return unknownSession();
    const std::string name = escapeHtml(session->tunnel->name);
    const std::string url = escapeHtml(publicUrl(gateway, session->tunnel->name));
    return {200, "Authorize tunnel",
            "<p>A tunnel client asks to put <strong>" + name + "</strong> online at <code>" + url + "</code>.</p>\n"
            "<p>Approve only if you started this tunnel yourself.</p>\n"
            "<form method=\"post\" action=\"" + std::string(approvalPath) + "\">\n"
            "<input type=\"hidden\" name=\"session\" value=\"" + escapeHtml(*id) + "\">\n"
            "<input type=\"hidden\" name=\"secret\" value=\"" + escapeHtml(session->secret) + "\">\n"
            "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>\n"
            "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n"
            "</form>\n",
            pageHeaders};
}

// Every check comes before the session is taken, so a form with a wrong secret or an odd decision
// leaves the request open for a proper one.
Reply decide(Gateway& gateway, std::string_view body)
{
    auto id = formValue(body, "session");
    if (!id) return {400, "Bad request", "<p>The form has no session id.</p>\n"};
    const Session* session = findSession(gateway.registry, *id);
    if (!session) return unknownSession();
    auto secret = formValue(body, "secret");
    if (!secret || !sameSecret(session->secret, *secret))
        return {403, "Decision refused",
                "<p>The form's secret is missing or wrong. Open the link from the tunnel client again and "
                "decide there.</p>\n"};
    auto decision = formValue(body, "decision");
    // A missing decision is an empty optional, which equals neither word, so it ends here too and
    // the dereference below is sound.
    if (decision != "approve" && decision != "deny")
        return {400, "Bad request", "<p>The decision must be approve or deny.</p>\n"};

    // Found a few lines up with no wait in between, so it is still there to take. From here on use
    // `taken`, not `session`, whose entry has left the registry.
    Session taken = *takeSession(gateway.registry, *id);
    Tunnel& tunnel = *taken.tunnel;
    const std::string name = escapeHtml(tunnel.name);
    if (*decision == "deny") {
        queueLine(tunnel, "ERROR authorization denied\n", true);
        logLine("Tunnel " + tunnel.name + " denied");
        return {200, "Tunnel denied", "<p><strong>" + name + "</strong> stays offline.</p>\n"};
    }
    tunnel.online = true;
    queueLine(tunnel, std::string(successKeyword) + tunnel.name + "\n");
    logLine("Tunnel " + tunnel.name + " approved, online");
    const std::string url = escapeHtml(publicUrl(gateway, tunnel.name));
    return {200, "Tunnel approved",
            "<p><strong>" + name + "</strong> is online at <a href=\"" + url + "\">" + url + "</a>.</p>\n"};
}

// The body's length: one Content-Length header, nothing else.
std::optional<std::size_t> contentLength(const RequestHead& head)
{
    // A chunked body has no length up front to hold against the limit, so it counts as having none
    // and is answered with 411.
    if (!headerValues(head, "Transfer-Encoding").empty()) return std::nullopt;
    auto values = headerValues(head, "Content-Length");
    // Two headers are refused even when they agree.
    if (values.size() != 1) return std::nullopt;
    std::size_t length = 0;
    std::string_view text = values.front();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars stops at the first character that is no digit: "12abc" parses as 12 with `end` at
    // the a, hence the test that all of it was used. A number too large for size_t shows in `ec`.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return length;
}

std::string render(const Reply& reply)
{
    return pageResponse(reply.status, reply.title, reply.bodyHtml, reply.extraHeaders);
}

// What the request head alone decides: the reply, or else the length of
// the form to read for a decision.
struct HeadAnswer {
    // Empty means the request is a POST worth reading on for; formLength counts only then.
    std::optional<Reply> reply;
    std::size_t formLength = 0;
};

// Expects a head that was read or was too large; the caller has dealt with a failed read.
HeadAnswer answerHead(const Gateway& gateway, const HeadRead& read)
{
    // Such a head is cut off, so it is answered without being parsed.
    if (read.status == HeadStatus::tooLarge)
        return {Reply{431, "Request head too large", "<p>The request head is too large.</p>\n"}};
    auto head = parseHead(read.head);
    if (!head) return {Reply{400, "Bad request", "<p>The request is not valid HTTP.</p>\n"}};
    const Target target = splitTarget(head->target);
    if (target.path != approvalPath)
        return {Reply{404, "Page not found", "<p>This gateway only serves tunnel authorization.</p>\n"}};
    if (head->method == "GET") return {showRequest(gateway, target.query)};
    if (head->method != "POST")
        return {Reply{405, "Method not allowed", "<p>Use GET or POST.</p>\n", "Allow: GET, POST\r\n"}};
    auto length = contentLength(*head);
    if (!length) return {Reply{411, "Length required", "<p>The form needs a Content-Length.</p>\n"}};
    // Tested before any of the form is read: 8192 bytes still pass, 8193 do not.
    if (*length > approvalBodyLimit) return {Reply{413, "Form too large", "<p>The form is too large.</p>\n"}};
    return {std::nullopt, *length};
}

}  // namespace

// Replies are built by plain functions and rendered before they reach a
// co_await: GCC 12 destroys a braced temporary inside a co_await twice.
Task<void> serveApprovalPage(Socket socket, Gateway& gateway)
{
    Connection connection(std::move(socket));
    std::error_code ignored;
    // One time limit for head and form together, so a slow head leaves less time for the form.
    ReadDeadline deadline(connection.socket, requestTime);
    const HeadRead head = co_await readHead(connection.reader, requestHeadLimit);
    if (head.status == HeadStatus::failed) {
        connection.socket.close(ignored);
        co_return;
    }
    const HeadAnswer answer = answerHead(gateway, head);
    if (answer.reply) co_return co_await sendAndClose(connection.socket, render(*answer.reply));
    auto form = co_await readBody(connection.reader, answer.formLength);
    // Nothing was decided, so the session stays open for another try.
    if (!form) {
        connection.socket.close(ignored);
        co_return;
    }
    deadline.disarm();
    co_await sendAndClose(connection.socket, render(decide(gateway, *form)));
}

}  // namespace tunnel
