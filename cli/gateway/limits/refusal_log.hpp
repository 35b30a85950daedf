// The log's account of refused registrations. Anyone can send REGISTER
// lines as fast as they like and have each refused, some quoting a
// subdomain of up to 4 KiB: the log shows only the first bytes of what was
// sent, and from each address only the first refusal in an interval
// (LimitCaps::refusalSummary), then one line at the interval's end that
// sums up the others.
//
// The summary comes from a timer, not from the address's next refusal: a
// stranger who stops is still accounted for, and on time, so "in the last
// 60s" is true when it is read. One task serves the whole gateway; it runs
// only while some address has a refusal in its interval, and sleeps until
// the oldest interval ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/limits/address_limits.hpp"
#include "shared/asio_compat.hpp"

namespace tunnel {

// How much of a subdomain a log line quotes.
inline constexpr std::size_t loggedSubdomainBytes = 64;

// The reason as the log shows it: where it quotes the whole subdomain and
// that is longer than loggedSubdomainBytes, the quote holds the first of
// them, then "..." and the length sent.
std::string loggedReason(std::string_view reason, std::string_view subdomain);

// Counts a refusal from `key` and returns the log lines it calls for:
// summaries of addresses dropped to make room in the table, then `line`
// when this is the address's first refusal in its interval.
std::vector<std::string> countRefusal(AddressLimits& limits, const std::string& key, LimitClock::time_point now,
                                      const std::string& line);

// The summaries of the intervals that have ended by `now`, whose entries
// go.
std::vector<std::string> endedRefusalIntervals(AddressLimits& limits, LimitClock::time_point now);

// When the oldest interval ends; nothing when no address has one.
std::optional<LimitClock::time_point> nextRefusalSummary(const AddressLimits& limits);

// Logs what countRefusal returns, and starts the summing-up task on
// `executor` when none runs.
void logRefusal(AddressLimits& limits, const asio::any_io_executor& executor, const std::string& key,
                const std::string& line);

}  // namespace tunnel
