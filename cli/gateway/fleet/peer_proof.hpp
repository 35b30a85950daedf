// How a node shows another node's peer port that it belongs to the fleet
// without sending the fleet's secret: the port sends a fresh random
// challenge, and the node answers with the challenge's HMAC-SHA256 under
// the secret. A proof overheard is worth nothing on another connection,
// whose challenge differs.
#pragma once

#include <string>
#include <string_view>

namespace tunnel {

// False in a build without OpenSSL, which computes the proofs.
bool peerProofsBuilt();

// 64 random hex digits.
std::string peerChallenge();

// The proof of `secret` for `challenge`, as 64 hex digits.
std::string peerProof(std::string_view secret, std::string_view challenge);

// Compared in constant time: how long a wrong proof takes to refuse says
// nothing about how much of it was right.
bool proofMatches(std::string_view secret, std::string_view challenge, std::string_view proof);

}  // namespace tunnel
