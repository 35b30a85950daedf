// Which names a certificate covers, measured against what the gateway
// serves: DOMAIN itself (the approval page) and NAME.DOMAIN (every tunnel).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace tunnel {

// The certificate's DNS names, as written in it.
std::vector<std::string> certificateNames(X509* certificate);

// Nothing when `certificate` covers `domain` and *.`domain`; otherwise the
// names it does cover and those it lacks, as in "www.example.com, not
// example.com and *.example.com".
std::optional<std::string> uncoveredNames(X509* certificate, std::string_view domain);

}  // namespace tunnel
