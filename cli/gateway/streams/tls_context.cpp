/*
 * Turns the operator's two PEM files into a server context in a fixed order: read both, parse the
 * first certificate and the key, match them, check names, then dates, and only then build the
 * context. The first step that fails ends the load with a message naming the file, so a result
 * carries either a context or a problem. The parsed certificate and key serve the checks alone;
 * the context parses the same text again, so what was checked is what gets installed, even if the
 * files change meanwhile.
 */
#include "gateway/streams/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "gateway/text_file.hpp"
#include "gateway/streams/tls_names.hpp"

namespace tunnel {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bio memoryBio(const std::string& text)
{
    // The BIO reads the string's own memory without copying it, so `text` must outlive the
    // returned object.
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Selects http/1.1 when the visitor offers it; a visitor that offers only
// other protocols gets a handshake without ALPN, as if it offered none.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                 unsigned int offeredLength, void*)
{
    // ALPN's wire form puts a length byte before each name: 8, then the eight characters of
    // http/1.1.
    static constexpr unsigned char mine[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // Without a common protocol the call may still point `chosen` at a fallback, so only the
    // return value tells a real match.
    if (SSL_select_next_proto(&chosen, outLength, mine, sizeof mine, offered, offeredLength) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::shared_ptr<TlsContext> newServerContext()
{
    auto context = std::make_shared<TlsContext>(TlsContext::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // No renegotiation, no compression, the server's cipher order.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);
    return context;
}

TlsLoad failed(std::string problem) { return {nullptr, std::move(problem), {}}; }

}  // namespace

TlsLoad loadTlsContext(const TlsFiles& files, std::string_view domain, UtcSeconds now)
{
    const TextFile certText = readTextFile(files.certificate);
    if (!certText.problem.empty()) return failed("TLS certificate " + files.certificate + ": " + certText.problem);
    const TextFile keyText = readTextFile(files.key);
    if (!keyText.problem.empty()) return failed("TLS key " + files.key + ": " + keyText.problem);

    ERR_clear_error();
    Bio certBio = memoryBio(certText.text);
    Certificate leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!leaf) {
        // A failed parse leaves entries in this thread's error queue, where a later OpenSSL call's
        // result could be misread because of them.
        ERR_clear_error();
        return failed("TLS certificate " + files.certificate + ": no PEM certificate in it");
    }
    Bio keyBio = memoryBio(keyText.text);
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        ERR_clear_error();
        return failed("TLS key " + files.key + ": no PEM private key in it");
    }
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
        ERR_clear_error();
        return failed("TLS key " + files.key + " does not match the certificate " + files.certificate);
    }
    // `uncovered` already reads "A, not B", so it completes the sentence after "covers".
    if (auto uncovered = uncoveredNames(leaf.get(), domain))
        return failed("TLS certificate " + files.certificate + " covers " + *uncovered);
    // The leaf's dates alone: a chain may carry an expired cross-signature
    // on purpose, for old visitors, while newer ones build a path without it.
    const auto dates = certificateDates(leaf.get());
    if (!dates) return failed("TLS certificate " + files.certificate + ": its dates cannot be read");
    if (auto problem = outOfDate(*dates, now)) return failed("TLS certificate " + files.certificate + " " + *problem);

    auto context = newServerContext();
    std::error_code ec;
    context->use_certificate_chain(asio::buffer(certText.text), ec);
    // The key is tried only once the chain has loaded, so `ec` keeps the first failure.
    if (!ec) context->use_private_key(asio::buffer(keyText.text), TlsContext::pem, ec);
    if (ec) {
        ERR_clear_error();
        return failed("TLS certificate " + files.certificate + ": " + ec.message());
    }
    // The end date travels with the context, which lets later expiry checks do without the file.
    return {std::move(context), {}, dates->notAfter};
}

}  // namespace tunnel
