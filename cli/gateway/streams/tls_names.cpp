/*
 * Measures a certificate against the two names a gateway needs, the domain and its wildcard, and
 * words the difference. OpenSSL's host matching decides on the domain; the wildcard is looked up
 * in the list of DNS names, since matching one host could not prove that every subdomain is
 * covered.
 */
#include "gateway/streams/tls_names.hpp"

#include <algorithm>
#include <memory>

#include <openssl/x509v3.h>

#include "gateway/routing/names.hpp"

namespace tunnel {

namespace {

// The subject's common name is not consulted: browsers ignore it.
bool coversHost(X509* certificate, const std::string& host)
{
    // The second flag rejects wildcards that fill only part of a label, such as w*.example.com.
    constexpr unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    return X509_check_host(certificate, host.data(), host.size(), flags, nullptr) == 1;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : std::string(separator)) + part;
    return out;
}

}  // namespace

std::vector<std::string> certificateNames(X509* certificate)
{
    std::vector<std::string> names;
    using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    Names all(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
              GENERAL_NAMES_free);
    // `all` is null when the certificate has no readable list of alternative names; the result is
    // then empty.
    for (int i = 0; all && i < sk_GENERAL_NAME_num(all.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(all.get(), i);
        if (name->type != GEN_DNS) continue;
        const ASN1_IA5STRING* text = name->d.dNSName;
        // Copied by explicit length, so the strings outlive the list freed on return.
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<std::size_t>(ASN1_STRING_length(text)));
    }
    return names;
}

std::optional<std::string> uncoveredNames(X509* certificate, std::string_view domain)
{
    const std::vector<std::string> names = certificateNames(certificate);
    const std::string wildcard = "*." + lowerCased(domain);
    std::vector<std::string> missing;
    if (!coversHost(certificate, std::string(domain))) missing.emplace_back(domain);
    // Only the wildcard itself covers every name a tunnel may take.
    if (std::none_of(names.begin(), names.end(), [&](const auto& name) { return lowerCased(name) == wildcard; }))
        missing.push_back("*." + std::string(domain));
    if (missing.empty()) return std::nullopt;
    const std::string covered = names.empty() ? "no DNS names" : joined(names, ", ");
    // A certificate for *.example.com alone does not match the bare domain, which gives
    // "*.example.com, not example.com".
    return covered + ", not " + joined(missing, " and ");
}

}  // namespace tunnel
