// A certificate authority made at test time with the openssl command line,
// and server certificates it issues, so https tests trust it alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

struct TestCa {
    std::string dir;          // made by makeTestCa; everything lives in it
    std::string certificate;  // PEM
    std::string key;
    std::string problem;      // empty when the CA was made
};

struct IssuedCertificate {
    std::string certificate;  // PEM: the certificate, then the CA's
    std::string key;
    std::string problem;
};

// When a certificate is valid, both ends in the openssl command's
// "YYYYMMDDHHMMSSZ" form (UTC).
struct Validity {
    std::string notBefore;
    std::string notAfter;
};

// `when` in Validity's form.
std::string opensslTime(std::chrono::system_clock::time_point when);

// Runs the `openssl` found on PATH with `args`.
RunResult runOpenssl(const std::vector<std::string>& args);

// A fresh directory with a CA's key and self-signed certificate. It, and
// what it issues without a Validity, last 90 days: far enough from their
// end that the gateway has no warning about it.
TestCa makeTestCa();

// A CA that `root` signs, with its files `stem`.pem and `stem`.key in the
// root's directory: what it issues carries it as the chain, not the root.
TestCa makeIntermediateCa(const TestCa& root, const std::string& stem, const std::string& serialHex);

// A P-256 certificate for `dnsNames` with the serial `serialHex`, signed
// by `ca`, valid for `validity` when given; its files are `stem`.pem (the
// certificate, then the CA's) and `stem`.key in the CA's directory.
IssuedCertificate issueCertificate(const TestCa& ca, const std::string& stem,
                                   const std::vector<std::string>& dnsNames, const std::string& serialHex,
                                   const std::optional<Validity>& validity = std::nullopt);

// The serial number ("serial=...") of the certificate a TLS server on
// 127.0.0.1:`port` presents for `serverName`; the error output when the
// handshake fails.
std::string servedSerial(int port, const std::string& serverName);

}  // namespace testing_support
