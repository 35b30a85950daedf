// A request whose target is a whole URL ("GET http://b.example/x",
// absolute form) names its host twice, and two parties could route it by
// different ones: a proxy in front by the URL, the gateway by Host. RFC
// 9112 §3.2.2 has the URL win and Host replaced, so every part of the
// gateway that reads Host reads the URL's host, and the local server gets
// the request as if it had been sent to it directly.
#pragma once

#include <memory>

#include "gateway/http/http_head.hpp"

namespace tunnel {

// `request` itself when its target is a path, "*" or (for CONNECT) a
// host and port. A target in absolute form is taken apart: the head comes
// back with the URL's path and query as its target ("/" for none) and
// the URL's authority as its one Host, in the place of the Host it had,
// every other byte as it was. Nothing (null) for any other target: a
// scheme other than http or https, an authority that is empty or is not
// a host name or bracketed IPv6 address with an optional port (user
// information, a bad port), a fragment; and for a request with two Host
// headers, which is refused whatever its target.
std::unique_ptr<const Request> inOriginForm(std::unique_ptr<const Request> request);

}  // namespace tunnel
