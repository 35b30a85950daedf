#include "gateway/monitoring/tunnels_json.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

namespace tunnel {

std::string rfc3339Utc(std::time_t time)
{
    std::tm parts{};
    if (!gmtime_r(&time, &parts)) return {};
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

std::string tunnelsJson(const TunnelsSnapshot& tunnels)
{
    // Ordered: the fields come in the order documented, not sorted.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& tunnel : tunnels.online) {
        nlohmann::ordered_json entry;
        entry["name"] = tunnel.name;
        entry["since"] = rfc3339Utc(tunnel.since);
        entry["requests"] = tunnel.requests;
        entry["bytes"] = tunnel.bytes;
        entry["client_address"] = tunnel.clientAddress;
        list.push_back(std::move(entry));
    }
    // Replacing what is not UTF-8 (nothing should be: names are DNS labels)
    // instead of throwing.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tunnel
