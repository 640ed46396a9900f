// One HTTP(S) GET exchange at a time. Redirects are never followed here: the
// caller sees each one and decides whether to ask for its target, so every
// hop passes the caller's own checks. Proxies come from the host's own
// environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, in either letter case),
// with the credentials of their URLs' user information (percent-escaped) for
// a proxy that asks for them; certificates come from the system's store.
// On Windows, when none of those variables is set, the current user's proxy
// settings apply as WinHTTP reads them: automatic detection (at most 5 s),
// then the configuration script (at most 10 s), then the fixed proxy with
// its bypass list, else none. They carry no credentials: a proxy of theirs
// that asks for some is a "proxy" failure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace zcb::platform {

struct httpHead {
  int status = 0;
  std::optional<std::uint64_t> contentLength;  // as the server declared it
  // Only for a redirect status (301, 302, 303, 307, 308) that names a
  // Location: its target made absolute against the request's URL, or empty
  // when the Location could not be read as a URL.
  std::optional<std::string> redirect;
};

struct httpExchange {
  std::string url;
  // Called once with the final head (not with interim 1xx ones nor a
  // proxy's answer to CONNECT); true reads the body.
  std::function<bool(const httpHead&)> acceptHead;
  // Receives the body piece by piece as it arrives; false stops the transfer.
  std::function<bool(std::string_view)> acceptBody;
};

struct httpFailure {
  // The transport's own words, made to name the kind of failure in English
  // ("certificate", "proxy", "could not resolve", "timed out",
  // "failed to connect", "cancelled") for callers that classify it. A proxy
  // that refuses its credentials or that the transport cannot speak to (a
  // scheme it lacks) is a "proxy" failure. Never holds a proxy's credentials.
  std::string text;
  bool afterHead = false;  // the head had arrived: the body was cut
};

// Runs one exchange until its body ends, a callback stops it (still a
// success), or it fails. Ends promptly when `ctx` is cancelled or its
// deadline passes, the latter reported as "timed out".
std::expected<httpHead, httpFailure> httpGet(const Context& ctx, const httpExchange& exchange);

}  // namespace zcb::platform
