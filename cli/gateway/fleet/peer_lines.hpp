// The lines that open a connection between two nodes of a fleet, before
// the HTTP it then carries. The node that accepts writes
//   PEER <challenge>
// the node that connected answers
//   PROOF <proof of the fleet's secret for that challenge>
//   VISIT <name> <tunnel mark> <scheme> <port>
// and the first learns OK (the tunnel is online here; its visitor's
// requests follow, one after another, each framed) or GONE (it is not:
// the key the second node read is out of date).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

inline constexpr std::string_view peerKeyword = "PEER ";
inline constexpr std::string_view proofKeyword = "PROOF ";
inline constexpr std::string_view visitKeyword = "VISIT ";
inline constexpr std::string_view visitAccepted = "OK";
inline constexpr std::string_view visitRefused = "GONE";

// Longest line of the opening (a VISIT line's name is a DNS label, its
// mark 32 hex digits).
inline constexpr std::size_t peerLineLimit = 256;

// A visitor's requests for a tunnel online on another node: which tunnel
// (its name and the mark in its key, so that a tunnel that came back under
// the same name is not taken for it) and how the visitor came, which the
// tunnel's node treats as its own listener's.
struct PeerVisit {
    std::string name;
    std::string tunnel;
    std::string scheme;  // "http" or "https"
    unsigned short port = 0;
};

std::string visitLine(const PeerVisit& visit);

// The visit a trimmed VISIT line asks for; nothing when it is not one.
std::optional<PeerVisit> parseVisit(std::string_view trimmed);

}  // namespace tunnel
