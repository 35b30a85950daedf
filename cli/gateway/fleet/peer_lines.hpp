// The lines that open a connection between two nodes of a fleet, before
// the HTTP it then carries. The node that accepts writes
//   PEER <challenge>
// the node that connected answers
//   PROOF <proof of the fleet's secret for that challenge>
// and asks for one of:
//   VISIT <name> <tunnel mark> <scheme> <port>
//     answered OK (the tunnel is online here; its visitor's requests
//     follow, one after another, each framed) or GONE (it is not: the key
//     the asking node read is out of date);
//   DATA <connection id>
//     a tunnel client's data connection for a connection announced here,
//     its bytes following;
//   PAGE <scheme> <port> <visitor address>
//     a request for the approval page of a session waiting here, the
//     request following; answered by the page, which then closes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

inline constexpr std::string_view peerKeyword = "PEER ";
inline constexpr std::string_view proofKeyword = "PROOF ";
inline constexpr std::string_view visitKeyword = "VISIT ";
inline constexpr std::string_view pageKeyword = "PAGE ";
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

// A visitor of the approval page, as it came to the node that carries its
// request.
struct PeerPage {
    std::string scheme;  // "http" or "https"
    unsigned short port = 0;
    std::string visitor;  // its address
};

std::string pageLine(const PeerPage& page);

// The page a trimmed PAGE line asks for; nothing when it is not one.
std::optional<PeerPage> parsePage(std::string_view trimmed);

// The visit a trimmed VISIT line asks for; nothing when it is not one.
std::optional<PeerVisit> parseVisit(std::string_view trimmed);

}  // namespace tunnel
