/*
 * Reads a certificate's validity period as whole UTC seconds and compares it with a time the
 * caller passes in; only utcNow looks at the system clock. outOfDate judges both bounds that
 * certificateDates returns, while expiryWarning needs just the end. Both word their times through
 * utcText.
 */
#include "gateway/streams/tls_dates.hpp"

#include <cstdio>
#include <ctime>

#include <openssl/asn1.h>

namespace tunnel {

namespace {

using namespace std::chrono;

// Through the calendar, not time_t: a certificate may run past 2038, where
// a 32-bit time_t ends.
std::optional<UtcSeconds> utcSeconds(const ASN1_TIME* time)
{
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    // std::tm counts years from 1900 and months from 0: March 2021 arrives as 121 and 2, and
    // becomes 2021 and 3.
    const year_month_day date{year{parts.tm_year + 1900}, month{static_cast<unsigned>(parts.tm_mon + 1)},
                              day{static_cast<unsigned>(parts.tm_mday)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec};
}

std::string daysText(long long count)
{
    if (count == 0) return "in less than a day";
    return "in " + std::to_string(count) + (count == 1 ? " day" : " days");
}

}  // namespace

std::optional<CertificateDates> certificateDates(const X509* certificate)
{
    const auto notBefore = utcSeconds(X509_get0_notBefore(certificate));
    const auto notAfter = utcSeconds(X509_get0_notAfter(certificate));
    if (!notBefore || !notAfter) return std::nullopt;
    return CertificateDates{*notBefore, *notAfter};
}

std::optional<std::string> outOfDate(const CertificateDates& dates, UtcSeconds now)
{
    // Both bounds belong to the period, as RFC 5280 has it.
    if (now > dates.notAfter) return "has expired: notAfter " + utcText(dates.notAfter);
    if (now < dates.notBefore) return "is not valid yet: notBefore " + utcText(dates.notBefore);
    return std::nullopt;
}

std::optional<std::string> expiryWarning(const std::string& file, UtcSeconds notAfter, UtcSeconds now)
{
    const auto left = notAfter - now;
    // Exactly 14 days left already warns; one second more does not.
    if (left > expiryWarningTime) return std::nullopt;
    // What renewing takes: README's deploy hook copies the new files and
    // has the gateway reload them, with no restart.
    const std::string todo = ": renew it; the deploy hook then has the gateway reload it";
    // Tested before the day count, which would be negative here. With zero seconds left the
    // certificate still counts as valid, as in outOfDate, and the text says "in less than a day".
    if (left < seconds::zero())
        return "TLS certificate " + file + " expired on " + utcText(notAfter) + ", browsers refuse it" + todo;
    // Whole days, rounded down: 36 hours left reads "in 1 day".
    return "TLS certificate " + file + " expires " + daysText(floor<days>(left).count()) + ", on " +
           utcText(notAfter) + todo;
}

std::string utcText(UtcSeconds when)
{
    // Rounding down, not toward zero, keeps the time of day between 0 and 86399 even before 1970.
    // For 18367 seconds into the day the fields below give 05:06:07.
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const int time = static_cast<int>((when - day).count());
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time / 3600,
                  time / 60 % 60, time % 60);
    return text;
}

UtcSeconds utcNow() { return floor<seconds>(system_clock::now()); }

}  // namespace tunnel
