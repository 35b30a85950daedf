#include "gateway/monitoring/metrics_text.hpp"

namespace tunnel {

namespace {

constexpr std::string_view prefix = "tarvelune_gateway_";

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out += "# HELP ";
    out += prefix;
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += prefix;
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `labels` is empty or `name="value"` with a value that needs no escaping.
void sample(std::string& out, std::string_view name, std::string_view labels, std::int64_t value)
{
    out += prefix;
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ' + std::to_string(value) + '\n';
}

void counter(std::string& out, std::string_view name, std::string_view help, const Counter& value)
{
    family(out, name, "counter", help);
    sample(out, name, {}, static_cast<std::int64_t>(read(value)));
}

std::string label(std::string_view name, std::string_view value)
{
    return std::string(name) + "=\"" + std::string(value) + "\"";
}

void connections(std::string& out, const Metrics& metrics)
{
    family(out, "connections_open", "gauge",
           "Connections open by kind: tunnel control and data connections, public http and https visitors, the "
           "approval page's port, this admin listener, other nodes of a fleet on the peer port.");
    for (std::size_t kind = 0; kind < connectionKinds; ++kind)
        sample(out, "connections_open", label("kind", connectionKindNames[kind]),
               metrics.connectionsOpen[kind].load(std::memory_order_relaxed));
}

void relayed(std::string& out, const Metrics& metrics)
{
    counter(out, "requests_relayed_total", "Requests passed on to a tunnel.", metrics.requestsRelayed);
    family(out, "relayed_bytes_total", "counter",
           "Bytes relayed between visitors and tunnels, by direction (upgraded connections included).");
    sample(out, "relayed_bytes_total", label("direction", "to_tunnel"),
           static_cast<std::int64_t>(read(metrics.bytesToTunnels)));
    sample(out, "relayed_bytes_total", label("direction", "to_visitor"),
           static_cast<std::int64_t>(read(metrics.bytesToVisitors)));
}

void answers(std::string& out, const Metrics& metrics)
{
    family(out, "answers_total", "counter",
           "Answers the gateway gave itself (its pages, refusals and redirects; not the tunnels' answers), by "
           "status.");
    for (std::size_t place = 0; place < metrics.answers.size(); ++place) {
        const std::string status = place < answerStatuses.size() ? std::to_string(answerStatuses[place]) : "other";
        sample(out, "answers_total", label("status", status), static_cast<std::int64_t>(read(metrics.answers[place])));
    }
}

// StoreCall's order.
constexpr std::string_view storeCallNames[storeCallKinds] = {"grant",  "renew",  "revoke", "create",
                                                             "delete", "lookup", "announce"};

void storeCalls(std::string& out, const Metrics& metrics)
{
    family(out, "store_calls_total", "counter",
           "Calls to the fleet's name store, by kind: the lease's grants, renewals and revoke, a name's create "
           "and delete, lookups of where a name or a node is, and the node's own peer port put under its lease.");
    for (std::size_t kind = 0; kind < storeCallKinds; ++kind)
        sample(out, "store_calls_total", label("call", storeCallNames[kind]),
               static_cast<std::int64_t>(read(metrics.storeCalls[kind])));
}

void certificate(std::string& out, const Metrics& metrics, bool https, std::int64_t now)
{
    counter(out, "tls_handshakes_total", "TLS handshakes begun on the https port.", metrics.tlsHandshakes);
    counter(out, "tls_handshake_failures_total", "TLS handshakes on the https port that failed.",
            metrics.tlsHandshakeFailures);
    counter(out, "certificate_reloads_total", "Certificate reloads (SIGHUP) finished, failed ones included.",
            metrics.certificateReloads);
    counter(out, "certificate_reload_failures_total", "Certificate reloads that failed; the certificate in use stays.",
            metrics.certificateReloadFailures);
    if (!https) return;
    family(out, "certificate_expiry_seconds", "gauge",
           "Seconds until the certificate in use expires (negative once it has).");
    sample(out, "certificate_expiry_seconds", {}, metrics.certificateNotAfter.load(std::memory_order_relaxed) - now);
}

}  // namespace

std::string metricsText(const Metrics& metrics, const TunnelsSnapshot& tunnels, bool https, std::int64_t now)
{
    std::string out;
    family(out, "tunnels_online", "gauge", "Tunnels online.");
    sample(out, "tunnels_online", {}, static_cast<std::int64_t>(tunnels.online.size()));
    family(out, "tunnels_waiting_for_approval", "gauge", "Registrations waiting for approval on the approval page.");
    sample(out, "tunnels_waiting_for_approval", {}, static_cast<std::int64_t>(tunnels.waitingForApproval));
    connections(out, metrics);
    relayed(out, metrics);
    answers(out, metrics);
    counter(out, "lockouts_total", "Addresses locked out after too many wrong authtokens.", metrics.lockouts);
    certificate(out, metrics, https, now);
    storeCalls(out, metrics);
    return out;
}

}  // namespace tunnel
