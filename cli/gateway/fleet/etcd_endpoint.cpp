/*
 * Turns a comma-separated list of etcd URLs into numeric addresses with ports, and an endpoint
 * back into URL text. Parsing is all or nothing: the first item refused discards the endpoints
 * collected before it, and the result carries only the reason.
 */
#include "gateway/fleet/etcd_endpoint.hpp"

#include "shared/asio_compat.hpp"
#include "shared/connect.hpp"
#include "gateway/approval/tokens.hpp"

namespace tunnel {

namespace {

constexpr std::string_view httpScheme = "http://";

// The endpoint, or why it is not one.
std::optional<EtcdEndpoint> parseOne(std::string_view text, std::string& problem)
{
    if (text.starts_with("https://")) {
        problem = "https to etcd is not supported yet: " + std::string(text);
        return std::nullopt;
    }
    if (!text.starts_with(httpScheme)) {
        problem = "not http://ADDRESS:PORT: " + std::string(text);
        return std::nullopt;
    }
    std::string_view rest = text.substr(httpScheme.size());
    if (rest.ends_with("/")) rest.remove_suffix(1);
    const HostPort split = splitHostPort(rest);
    const auto port = split.error.empty() ? parsePort(split.port) : std::nullopt;
    if (!port || *port == 0) {
        problem = "not http://ADDRESS:PORT: " + std::string(text);
        return std::nullopt;
    }
    std::error_code ec;
    const auto address = asio::ip::make_address(split.host, ec);
    if (ec) {
        problem = "not a numeric IP address: " + split.host;
        return std::nullopt;
    }
    // The address is written back in its normal form, without brackets: 0:0:0:0:0:0:0:1 is stored
    // as ::1.
    return EtcdEndpoint{address.to_string(), *port};
}

}  // namespace

EtcdEndpoints parseEtcdEndpoints(std::string_view text)
{
    EtcdEndpoints out;
    for (const auto& item : splitList(text)) {
        auto endpoint = parseOne(item, out.problem);
        if (!endpoint) return EtcdEndpoints{{}, out.problem};
        out.endpoints.push_back(std::move(*endpoint));
    }
    // An empty list is a problem too, so a result without a problem has at least one endpoint.
    if (out.endpoints.empty()) out.problem = "no endpoint";
    return out;
}

std::string endpointUrl(const EtcdEndpoint& endpoint)
{
    // Only an IPv6 address contains a colon; the brackets keep its colons apart from the one
    // before the port.
    const bool v6 = endpoint.address.find(':') != std::string::npos;
    return std::string(httpScheme) + (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
           std::to_string(endpoint.port);
}

}  // namespace tunnel
