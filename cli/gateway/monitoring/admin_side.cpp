#include "gateway/monitoring/admin_side.hpp"

#include <ctime>
#include <string>

#include "gateway/http/http_head.hpp"
#include "gateway/http/http_reply.hpp"
#include "gateway/limits/capped_read.hpp"
#include "gateway/monitoring/metrics_text.hpp"
#include "gateway/monitoring/tunnels_json.hpp"
#include "gateway/routing/served_hosts.hpp"
#include "gateway/tunnels/tunnel_names.hpp"

namespace tunnel {

namespace {

constexpr std::string_view plainText = "text/plain; charset=utf-8";

// localhost, 127.0.0.1 and [::1], and the address it listens on, on its port.
ServedHosts adminHosts(const Config& config)
{
    ServedHosts hosts = localHosts({}, config.adminPort);
    const bool v6 = config.adminAddress.find(':') != std::string::npos;
    hosts.push_back({v6 ? "[" + config.adminAddress + "]" : config.adminAddress, config.adminPort});
    return hosts;
}

std::string refusal(int status, std::string_view why, std::string_view extraHeaders = {})
{
    return httpResponse(status, std::string(why) + "\n", extraHeaders, plainText);
}

// What one request head asks for: a refusal, or one of the two pages.
struct AdminAsk {
    std::string refusal;  // a whole response; empty when a page is asked for
    bool tunnels = false;  // /tunnels rather than /metrics
};

AdminAsk refused(std::string response)
{
    AdminAsk ask;
    ask.refusal = std::move(response);
    return ask;
}

AdminAsk askOf(const Gateway& gateway, const HeadRead& read)
{
    if (read.status == HeadStatus::tooLarge) return refused(refusal(431, "The request head is too large."));
    const auto request = parseRequest(read.head);
    if (!request) return refused(refusal(400, "The request is not valid HTTP."));
    const RequestHead& head = request->head;
    const auto hosts = headerValues(head, "Host");
    if (hosts.size() != 1 || !servesHost(adminHosts(gateway.config), hosts.front()))
        return refused(refusal(421, "This listener answers only under localhost and its own address."));
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    if (path != "/metrics" && path != "/tunnels")
        return refused(refusal(404, "Not found: GET /metrics or GET /tunnels."));
    if (head.method != "GET") return refused(refusal(405, "Use GET.", "Allow: GET\r\n"));
    AdminAsk ask;
    ask.tunnels = path == "/tunnels";
    return ask;
}

// A page from the names' list, asked for once, and the counters as they
// are now.
std::string page(const Gateway& gateway, const TunnelsSnapshot& tunnels, bool tunnelsPage)
{
    if (tunnelsPage) return httpResponse(200, tunnelsJson(tunnels), {}, "application/json");
    const std::string text =
        metricsText(gateway.metrics, tunnels, gateway.tls != nullptr, static_cast<std::int64_t>(std::time(nullptr)));
    return httpResponse(200, text, {}, metricsContentType);
}

}  // namespace

// The admin listener's own answers are not counted among the gateway's:
// a scrape every few seconds would drown what they are there to show.
Task<void> serveAdminPort(std::unique_ptr<Connection> connection, Gateway& gateway)
{
    connection->kind.take(gateway.metrics, ConnectionKind::admin);
    const auto head = co_await readPageHead(*connection, gateway, adminHeadLimit);
    if (!head) co_return;
    const AdminAsk ask = askOf(gateway, *head);
    if (!ask.refusal.empty())
        co_return co_await sendAndClose(connection->stream, ask.refusal, gateway.config.writeTime);
    const TunnelsSnapshot tunnels = co_await listOnline(gateway.names);
    co_await sendAndClose(connection->stream, page(gateway, tunnels, ask.tunnels), gateway.config.writeTime);
}

}  // namespace tunnel
