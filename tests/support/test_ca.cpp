/*
 * Drives the openssl command line to make a throwaway certificate authority, intermediates below
 * it and server certificates, and to read back the serial a running server presents. A TestCa
 * carries the directory and file paths from one call to the next, so makeTestCa comes first and
 * its result is the signer handed to the others. Each issuing step writes a key and request, then
 * signs it, and files are named from the caller's stem inside that one directory. Failures are not
 * thrown: they land in the result's `problem`, which callers test before using the files.
 */
#include "support/test_ca.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace testing_support {

namespace {

// An empty string means success, so the result can be stored straight into a `problem` field and
// tested with empty().
std::string problemOf(const RunResult& run, const std::string& what)
{
    if (run.status == 0) return {};
    return what + " failed (status " + std::to_string(run.status) + "): " + run.err;
}

std::string makeTempDir()
{
    // mkdtemp replaces the six X's in place, so after a successful call `dir` itself holds the
    // real name; an empty string reports failure.
    std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/tunnel-ca-XXXXXX");
    return ::mkdtemp(dir.data()) ? dir : std::string();
}

// Signs `request` with `ca` for `validity`: `openssl x509` takes a number
// of days from now only, `openssl ca` takes both dates. Its bookkeeping
// files are the certificate's own, so certificates never share them.
RunResult signForPeriod(const TestCa& ca, const std::string& base, const std::string& request,
                        const std::string& extensions, const std::string& serialHex, const Validity& validity,
                        const std::string& out)
{
    const std::string config = base + ".ca.cnf";
    // `openssl ca` needs its database file to exist, even if empty. Each of these unnamed streams
    // is closed at the end of its statement, so the contents are on disk before openssl starts.
    std::ofstream(base + ".index", std::ios::trunc);
    // The serial file takes bare hex digits, while -set_serial needs the 0x prefix for the same
    // text: "1001" is 4097 either way.
    std::ofstream(base + ".serial", std::ios::trunc) << serialHex << "\n";
    // The policy accepts a request only if it has a common name, which issueCertificate puts into
    // its subject.
    std::ofstream(config, std::ios::trunc) << "[ca]\ndefault_ca = dated\n[dated]\ndatabase = " << base
                                           << ".index\nserial = " << base << ".serial\nnew_certs_dir = " << ca.dir
                                           << "\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n"
                                              "[anything]\ncommonName = supplied\n";
    return runOpenssl({"ca", "-batch", "-notext", "-config", config, "-cert", ca.certificate, "-keyfile", ca.key,
                       "-in", request, "-out", out, "-startdate", validity.notBefore, "-enddate", validity.notAfter,
                       "-extfile", extensions});
}

}  // namespace

std::string opensslTime(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    // gmtime_r gives UTC, which the closing Z states: 2 January 2030, 03:04:05 becomes
    // 20300102030405Z, 15 characters and a terminator, well inside the buffer.
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
    return text;
}

RunResult runOpenssl(const std::vector<std::string>& args)
{
    // With `sh -c`, the word after the script becomes $0, so the second "openssl" fills that place
    // and `args` begin at $1. "$@" passes each one on unsplit, spaces included, as in "/CN=Tunnel
    // test CA".
    std::vector<std::string> shellArgs{"-c", "exec openssl \"$@\"", "openssl"};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return runProgram("/bin/sh", shellArgs);
}

TestCa makeTestCa()
{
    TestCa ca{makeTempDir(), {}, {}, {}};
    if (ca.dir.empty()) return {{}, {}, {}, "mkdtemp failed"};
    ca.certificate = ca.dir + "/ca.pem";
    ca.key = ca.dir + "/ca.key";
    RunResult run = runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", ca.key, "-out", ca.certificate, "-days", "90", "-subj",
                                "/CN=Tunnel test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                "-addext", "keyUsage=critical,keyCertSign"});
    ca.problem = problemOf(run, "making the test CA");
    return ca;
}

TestCa makeIntermediateCa(const TestCa& root, const std::string& stem, const std::string& serialHex)
{
    const std::string base = root.dir + "/" + stem;
    // The directory is the root's, so a stem used twice, here or in issueCertificate, would
    // overwrite the earlier files.
    TestCa ca{root.dir, base + ".pem", base + ".key", {}};
    const std::string request = base + ".csr";
    const std::string extensions = base + ".ext";
    // pathlen:0 lets this CA sign server certificates but no further CA below it.
    std::ofstream(extensions) << "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n";
    RunResult run = runOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", ca.key, "-out", request, "-subj", "/CN=Tunnel test intermediate CA"});
    // Signing is tried only when the key and request were made, so `problem` names the first step
    // that failed.
    if ((ca.problem = problemOf(run, "making an intermediate CA's key")).empty()) {
        run = runOpenssl({"x509", "-req", "-in", request, "-CA", root.certificate, "-CAkey", root.key, "-set_serial",
                          "0x" + serialHex, "-days", "90", "-extfile", extensions, "-out", ca.certificate});
        ca.problem = problemOf(run, "signing an intermediate CA");
    }
    return ca;
}

IssuedCertificate issueCertificate(const TestCa& ca, const std::string& stem,
                                   const std::vector<std::string>& dnsNames, const std::string& serialHex,
                                   const std::optional<Validity>& validity)
{
    const std::string base = ca.dir + "/" + stem;
    IssuedCertificate out{base + ".pem", base + ".key", {}};
    const std::string request = base + ".csr";
    const std::string leaf = base + ".leaf.pem";
    const std::string extensions = base + ".ext";
    std::string names;
    // For a.test and b.test this builds "DNS:a.test,DNS:b.test".
    for (const auto& name : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    std::ofstream(extensions) << "subjectAltName=" << names << "\nextendedKeyUsage=serverAuth\n";
    // front() needs at least one name in `dnsNames`; the first also becomes the common name.
    RunResult run = runOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", out.key, "-out", request, "-subj", "/CN=" + dnsNames.front()});
    if ((out.problem = problemOf(run, "making a key")).empty()) {
        run = validity ? signForPeriod(ca, base, request, extensions, serialHex, *validity, leaf)
                       : runOpenssl({"x509", "-req", "-in", request, "-CA", ca.certificate, "-CAkey", ca.key,
                                     "-set_serial", "0x" + serialHex, "-days", "90", "-extfile", extensions, "-out",
                                     leaf});
        out.problem = problemOf(run, "signing a certificate");
    }
    // The file carries its chain, as an operator's does.
    std::ofstream chain(out.certificate, std::ios::binary);
    // The server's own certificate has to come first, since TLS servers present the file in this
    // order.
    chain << std::ifstream(leaf, std::ios::binary).rdbuf() << std::ifstream(ca.certificate, std::ios::binary).rdbuf();
    return out;
}

std::string servedSerial(int port, const std::string& serverName)
{
    // "serial" only fills $0, so the port is $1 and the name $2. Input from /dev/null ends
    // s_client once it has connected. The pipeline's status is that of `openssl x509`, which fails
    // when no certificate reaches it, and its message is then what gets returned.
    RunResult run = runProgram(
        "/bin/sh", {"-c", "openssl s_client -connect \"127.0.0.1:$1\" -servername \"$2\" </dev/null 2>/dev/null | "
                          "openssl x509 -noout -serial",
                    "serial", std::to_string(port), serverName});
    return run.status == 0 ? run.out : run.err;
}

}  // namespace testing_support
