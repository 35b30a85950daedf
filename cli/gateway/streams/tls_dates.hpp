// A certificate's period of validity against the clock. One outside it is
// refused, as visitors' browsers would refuse it, each behind a warning
// page of its own; one near its end is pointed out while there is time to
// renew it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <openssl/x509.h>

namespace tunnel {

using UtcSeconds = std::chrono::sys_seconds;

struct CertificateDates {
    UtcSeconds notBefore;
    UtcSeconds notAfter;
};

// Nothing when the certificate's dates cannot be read.
std::optional<CertificateDates> certificateDates(const X509* certificate);

// Why a certificate with `dates` does not serve at `now`, as in "has
// expired: notAfter 2021-03-04 05:06:07 UTC"; nothing when it does.
std::optional<std::string> outOfDate(const CertificateDates& dates, UtcSeconds now);

// How close to its end a certificate in use must be for the log to say so:
// room for a renewal that failed once to be retried and noticed.
inline constexpr std::chrono::days expiryWarningTime{14};

// The log line that asks to renew the certificate `file`, which ends at
// `notAfter`; nothing while more than expiryWarningTime is left.
std::optional<std::string> expiryWarning(const std::string& file, UtcSeconds notAfter, UtcSeconds now);

// "2021-03-04 05:06:07 UTC".
std::string utcText(UtcSeconds when);

UtcSeconds utcNow();

}  // namespace tunnel
