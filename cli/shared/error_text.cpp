/*
 * Builds error texts from an error code and the endpoints or host involved. The composing
 * functions get the cause from systemText, except for timeouts, which have a fixed text, and for
 * the end of a stream or a closed connection, which ioErrorText handles itself.
 */
#include "shared/error_text.hpp"

#include <cctype>

namespace tunnel {

std::string systemText(const std::error_code& ec)
{
    if (ec == asio::error::host_not_found) return "no such host";
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return "use of closed network connection";
    std::string text = ec.message();
    // The cast matters: tolower is undefined for a negative char other than EOF.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string endpointText(const Endpoint& endpoint)
{
    const auto address = endpoint.address();
    std::string host = address.to_string();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (address.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
}

std::string connectErrorText(const Endpoint& endpoint, const std::error_code& ec)
{
    return "dial tcp " + endpointText(endpoint) + ": connect: " + systemText(ec);
}

std::string dialTimeoutText(const Endpoint& endpoint)
{
    return "dial tcp " + endpointText(endpoint) + ": i/o timeout";
}

std::string lookupErrorText(std::string_view host, const std::error_code& ec)
{
    return "dial tcp: lookup " + std::string(host) + ": " + systemText(ec);
}

std::string lookupTimeoutText(std::string_view host)
{
    return "dial tcp: lookup " + std::string(host) + ": i/o timeout";
}

std::string ioErrorText(std::string_view op, const Endpoint& local, const Endpoint& remote,
                        const std::error_code& ec)
{
    if (ec == asio::error::eof) return "EOF";
    std::string prefix = std::string(op) + " tcp " + endpointText(local) + "->" + endpointText(remote) + ": ";
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return prefix + "use of closed network connection";
    // The operation is named twice, before the addresses and before the cause; the
    // closed-connection text above names it once.
    return prefix + std::string(op) + ": " + systemText(ec);
}

}  // namespace tunnel
