// A certificate authority made at test time with the openssl command line,
// and server certificates it issues, so https tests trust it alone.
#pragma once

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

// Runs the `openssl` found on PATH with `args`.
RunResult runOpenssl(const std::vector<std::string>& args);

// A fresh directory with a CA's key and self-signed certificate.
TestCa makeTestCa();

// A P-256 certificate for `dnsNames` with the serial `serialHex`, signed
// by `ca`; its files are `stem`.pem and `stem`.key in the CA's directory.
IssuedCertificate issueCertificate(const TestCa& ca, const std::string& stem,
                                   const std::vector<std::string>& dnsNames, const std::string& serialHex);

// The serial number ("serial=...") of the certificate a TLS server on
// 127.0.0.1:`port` presents for `serverName`; the error output when the
// handshake fails.
std::string servedSerial(int port, const std::string& serverName);

}  // namespace testing_support
