#include "gateway/limits/refusal_log.hpp"

#include <algorithm>
#include <utility>

#include "gateway/config.hpp"
#include "shared/escape.hpp"
#include "shared/output.hpp"

namespace tunnel {

namespace {

// "49 more registrations refused from 203.0.113.7 in the last 60s". An
// entry dropped early, to make room, names the time it covers.
std::string summaryLine(const AddressEntry<RefusalCount>& entry, LimitClock::time_point now,
                        std::chrono::milliseconds interval)
{
    const auto covered = std::min(interval, std::chrono::ceil<std::chrono::milliseconds>(now - entry.value.since));
    const std::size_t more = entry.value.more;
    return std::to_string(more) + " more registration" + (more == 1 ? "" : "s") + " refused from " + entry.key +
           " in the last " + durationText(std::chrono::ceil<std::chrono::seconds>(covered));
}

// The summary of each entry dropped from the table that counted refusals
// beyond the logged one.
struct Summaries {
    LimitClock::time_point now;
    std::chrono::milliseconds interval;
    std::vector<std::string> lines{};

    void operator()(const AddressEntry<RefusalCount>& entry)
    {
        if (entry.value.more > 0) lines.push_back(summaryLine(entry, now, interval));
    }
};

auto intervalEnded(const AddressLimits& limits, LimitClock::time_point now)
{
    return [now, interval = limits.caps.refusalSummary](const RefusalCount& count) {
        return now - count.since >= interval;
    };
}

// The next summary's time; when there is none, the task ends and says so
// in the same step, so a refusal that comes meanwhile starts the next one.
// The end of the oldest interval; the caller holds the lock.
std::optional<LimitClock::time_point> oldestIntervalEnd(const AddressLimits& limits)
{
    const auto* oldest = oldestEntry(limits.refusals);
    if (!oldest) return std::nullopt;
    return oldest->value.since + limits.caps.refusalSummary;
}

std::optional<LimitClock::time_point> nextSummaryOrStop(AddressLimits& limits)
{
    std::lock_guard lock(limits.mutex);
    auto next = oldestIntervalEnd(limits);
    if (!next) limits.summingUpRefusals = false;
    return next;
}

Task<void> sumUpRefusals(AddressLimits& limits)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (auto next = nextSummaryOrStop(limits)) {
        timer.expires_at(*next);
        auto [ec] = co_await timer.async_wait(useTuple);
        if (ec) {
            // Only the loop's end cancels it: no refusal comes any more.
            std::lock_guard lock(limits.mutex);
            limits.summingUpRefusals = false;
            break;
        }
        for (const auto& line : endedRefusalIntervals(limits, LimitClock::now())) logLine(line);
    }
}

}  // namespace

std::string loggedReason(std::string_view reason, std::string_view subdomain)
{
    if (subdomain.size() <= loggedSubdomainBytes) return std::string(reason);
    const std::string whole = quoted(subdomain);
    const auto at = reason.find(whole);
    if (at == std::string_view::npos) return std::string(reason);
    return std::string(reason.substr(0, at)) + quoted(subdomain.substr(0, loggedSubdomainBytes)) + "... (" +
           std::to_string(subdomain.size()) + " bytes)" + std::string(reason.substr(at + whole.size()));
}

namespace {

// The calls below hold the limits' lock around these.
std::vector<std::string> endedIntervals(AddressLimits& limits, LimitClock::time_point now)
{
    Summaries summaries{now, limits.caps.refusalSummary};
    dropStale(limits.refusals, intervalEnded(limits, now), summaries);
    return std::move(summaries.lines);
}

std::vector<std::string> countOne(AddressLimits& limits, const std::string& key, LimitClock::time_point now,
                                  const std::string& line)
{
    // An interval whose end the timer has not yet seen ends here.
    Summaries summaries{now, limits.caps.refusalSummary, endedIntervals(limits, now)};
    if (RefusalCount* count = findEntry(limits.refusals, key)) {
        ++count->more;
        return std::move(summaries.lines);
    }
    // Entries come in as their intervals start, so the oldest is the one to
    // end first: the timer's next, and the one to drop for room.
    addEntry(limits.refusals, key, limits.caps.addressesKept, intervalEnded(limits, now), summaries).since = now;
    summaries.lines.push_back(line);
    return std::move(summaries.lines);
}

}  // namespace

std::vector<std::string> endedRefusalIntervals(AddressLimits& limits, LimitClock::time_point now)
{
    std::lock_guard lock(limits.mutex);
    return endedIntervals(limits, now);
}

std::vector<std::string> countRefusal(AddressLimits& limits, const std::string& key, LimitClock::time_point now,
                                      const std::string& line)
{
    std::lock_guard lock(limits.mutex);
    return countOne(limits, key, now, line);
}

std::optional<LimitClock::time_point> nextRefusalSummary(const AddressLimits& limits)
{
    std::lock_guard lock(limits.mutex);
    return oldestIntervalEnd(limits);
}

void logRefusal(AddressLimits& limits, const asio::any_io_executor& executor, const std::string& key,
                const std::string& line)
{
    std::vector<std::string> lines;
    bool start = false;
    {
        std::lock_guard lock(limits.mutex);
        lines = countOne(limits, key, LimitClock::now(), line);
        start = !std::exchange(limits.summingUpRefusals, true);
    }
    for (const auto& text : lines) logLine(text);
    if (!start) return;
    asio::co_spawn(executor, sumUpRefusals(limits), asio::detached);
}

}  // namespace tunnel
