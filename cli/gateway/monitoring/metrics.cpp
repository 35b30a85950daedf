#include "gateway/monitoring/metrics.hpp"

#include <algorithm>

#include "shared/numbers.hpp"

namespace tunnel {

void countAnswer(Metrics& metrics, std::string_view response)
{
    // "HTTP/1.1 404 Not Found": the gateway writes its status lines itself.
    constexpr std::string_view version = "HTTP/1.1 ";
    std::size_t place = answerStatuses.size();
    if (response.starts_with(version) && response.size() >= version.size() + 3) {
        const auto status = parseDecimal(response.substr(version.size(), 3), 999);
        const auto* found = std::find(answerStatuses.begin(), answerStatuses.end(), status ? int(*status) : 0);
        place = static_cast<std::size_t>(found - answerStatuses.begin());
    }
    add(metrics.answers[place]);
}

}  // namespace tunnel
