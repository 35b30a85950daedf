#include "gateway/public_side.hpp"

#include <chrono>
#include <memory>

#include "gateway/approval_page.hpp"
#include "gateway/capped_read.hpp"
#include "gateway/html.hpp"
#include "gateway/http_head.hpp"
#include "gateway/http_reply.hpp"
#include "gateway/https_redirect.hpp"
#include "gateway/names.hpp"
#include "gateway/public_relay.hpp"
#include "gateway/read_deadline.hpp"
#include "gateway/served_hosts.hpp"
#include "shared/output.hpp"
#include "tunnel/protocol.hpp"

namespace tunnel {

namespace {

struct DataWait {
    std::unique_ptr<Connection> data;  // empty when none came
    std::string problem;               // the 502 page's explanation, as HTML
};

// Built outside the coroutine: GCC 12 mishandles braced temporaries in
// coroutine bodies.
DataWait noDataConnection(std::string problem) { return DataWait{nullptr, std::move(problem)}; }

DataWait dataConnection(std::unique_ptr<Connection> data) { return DataWait{std::move(data), {}}; }

std::string code(std::string_view text) { return "<code>" + escapeHtml(text) + "</code>"; }

// Announces the connection and waits, at most the configured time, for the
// client's data connection. The tunnel is not kept alive meanwhile: if it
// goes away, it wakes this wait itself.
Task<DataWait> awaitDataConnection(Gateway& gateway, std::shared_ptr<Tunnel> tunnel)
{
    const std::string name = tunnel->name;
    auto ex = co_await asio::this_coro::executor;
    auto waiting = std::make_shared<Waiting>(ex);
    waiting->timer.expires_after(gateway.config.dataWait);
    const std::string id = addWaiting(gateway.registry, *tunnel, waiting);
    if (!queueLine(*tunnel, std::string(openKeyword) + id + "\n")) {
        dropWaiting(gateway.registry, id);
        co_return noDataConnection("<p>Tunnel " + code(name) + " has too many requests waiting.</p>\n");
    }
    tunnel.reset();
    co_await waiting->timer.async_wait(useTuple);
    dropWaiting(gateway.registry, id);
    if (waiting->data) co_return dataConnection(std::move(waiting->data));
    if (waiting->tunnelGone) co_return noDataConnection("<p>Tunnel " + code(name) + " went offline.</p>\n");
    const std::string wait = durationText(gateway.config.dataWait);
    logLine("Tunnel " + name + ": no data connection within " + wait + ", answered 502");
    co_return noDataConnection("<p>Tunnel " + code(name) + " did not take this request within " + wait + ".</p>\n");
}

// The example names the -domain when there is one: on a public host,
// that is what visitors know.
std::string unknownHostPage(std::string_view host, const Config& config)
{
    const std::string example = config.domain.empty()
                                    ? "http://NAME.localhost:" + std::to_string(config.publicPort)
                                    : "http://NAME." + urlHost(config.domain, config.publicPort);
    return pageResponse(404, "Tunnel not found",
                        "<p>No tunnel is online for " + code(host) + ".</p>\n<p>Public URLs look like " +
                            code(example) + ".</p>\n");
}

// For a connection refused by the caps on unfinished heads: its address, or
// everyone together, holds as many as the gateway takes.
std::string busyPage()
{
    return pageResponse(503, "Too many unfinished requests",
                        "<p>Too many requests are still arriving; try again in a moment.</p>\n");
}

// Where a request head leads: to an online tunnel, to the approval page, or
// else to one of the gateway's own error pages.
struct Route {
    std::shared_ptr<Tunnel> tunnel;
    std::string errorResponse;
    bool approvalPage = false;
};

// The port a public connection came to, and whether over TLS.
struct Entry {
    unsigned short port = 0;
    bool tls = false;
};

// The hosts under which the public port shows the approval page: the
// domain itself, where a client that is not in local mode sends its
// developer (http://DOMAIN/developer-tunnels/auth when this port is 80).
ServedHosts approvalHosts(const Gateway& gateway, Entry entry)
{
    return domainHosts(gateway.config.domain, entry.port, entry.tls);
}

Route routeRequest(const Gateway& gateway, const HeadRead& read, Entry entry)
{
    if (read.status == HeadStatus::tooLarge) {
        const std::string limit = std::to_string(requestHeadLimit / 1024) + " KiB";
        return {nullptr, pageResponse(431, "Request head too large",
                                      "<p>The request line and headers exceed " + limit + ".</p>\n")};
    }
    auto head = parseHead(read.head);
    if (!head) return {nullptr, pageResponse(400, "Bad request", "<p>The request is not valid HTTP.</p>\n")};
    auto hosts = headerValues(*head, "Host");
    if (hosts.size() != 1)
        return {nullptr, pageResponse(400, "Bad request", "<p>The request needs exactly one Host header.</p>\n")};
    if (servesHost(approvalHosts(gateway, entry), hosts.front())) return {nullptr, {}, true};
    std::shared_ptr<Tunnel> tunnel;
    if (auto name = subdomainFromHost(hosts.front(), gateway.config.domain))
        tunnel = onlineTunnel(gateway.registry, *name);
    if (!tunnel) return {nullptr, unknownHostPage(hosts.front(), gateway.config)};
    return {std::move(tunnel), {}};
}

Task<void> servePublic(Socket socket, Gateway& gateway, Entry entry)
{
    Connection connection(std::move(socket));
    CappedRead capped;
    {
        ReadDeadline deadline(connection.socket, gateway.config.headTime);
        capped = co_await readHeadWithinCaps(connection, gateway, requestHeadLimit);
    }
    if (capped.overCap) co_return co_await sendAndClose(connection.socket, busyPage());
    HeadRead head = std::move(capped.read);
    if (head.status == HeadStatus::failed) {
        std::error_code ignored;
        connection.socket.close(ignored);
        co_return;
    }
    if (!entry.tls) {
        if (auto redirect = httpsRedirect(gateway.config, head))
            co_return co_await sendAndClose(connection.socket, std::move(*redirect));
    }
    Route route = routeRequest(gateway, head, entry);
    if (route.approvalPage) {
        ServedHosts mine = approvalHosts(gateway, entry);
        co_return co_await answerApproval(connection, std::move(head), gateway, std::move(mine));
    }
    if (!route.tunnel) co_return co_await sendAndClose(connection.socket, std::move(route.errorResponse));

    DataWait wait = co_await awaitDataConnection(gateway, std::move(route.tunnel));
    if (!wait.data)
        co_return co_await sendAndClose(connection.socket, pageResponse(502, "Tunnel unavailable", wait.problem));
    co_await relayPublic(connection, *wait.data, std::move(head.head));
}

}  // namespace

Task<void> servePublicPort(Socket socket, Gateway& gateway)
{
    return servePublic(std::move(socket), gateway, Entry{gateway.config.publicPort, false});
}

Task<void> serveDecrypted(Socket socket, Gateway& gateway)
{
    return servePublic(std::move(socket), gateway, Entry{gateway.config.httpsPort, true});
}

}  // namespace tunnel
