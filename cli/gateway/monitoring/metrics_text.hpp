// The admin listener's /metrics: the gateway's counts in Prometheus's text
// exposition format (version 0.0.4), every family with its HELP and TYPE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/monitoring/metrics.hpp"
#include "gateway/tunnels/online_tunnels.hpp"

namespace tunnel {

inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// `https`: whether a certificate is in use, so its end is shown; `now` in
// Unix seconds.
std::string metricsText(const Metrics& metrics, const TunnelsSnapshot& tunnels, bool https, std::int64_t now);

}  // namespace tunnel
