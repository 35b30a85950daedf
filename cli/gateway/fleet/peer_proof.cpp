/*
 * Computes and checks the fleet's proofs with OpenSSL; proofMatches recomputes the proof with
 * peerProof and compares hex text, so only lowercase digits match.
 */
#include "gateway/fleet/peer_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "gateway/tunnels/random_id.hpp"

namespace tunnel {

bool peerProofsBuilt() { return true; }

std::string peerChallenge() { return randomId() + randomId(); }

std::string peerProof(std::string_view secret, std::string_view challenge)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7", and 32 bytes become 64 digits.
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 0xF];
    }
    return hex;
}

bool proofMatches(std::string_view secret, std::string_view challenge, std::string_view proof)
{
    const std::string expected = peerProof(secret, challenge);
    // The sizes must be compared first, since CRYPTO_memcmp reads expected.size() bytes from both
    // sides and would run past a shorter proof.
    return proof.size() == expected.size() && CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tunnel
