// A build without OpenSSL: no fleet secret is accepted (the options say
// so), so no proof is ever asked for.
#include "gateway/fleet/peer_proof.hpp"

namespace tunnel {

bool peerProofsBuilt() { return false; }

std::string peerChallenge() { return {}; }

std::string peerProof(std::string_view, std::string_view) { return {}; }

bool proofMatches(std::string_view, std::string_view, std::string_view) { return false; }

}  // namespace tunnel
