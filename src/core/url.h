// Absolute URLs taken from outside text, split into their parts as written,
// so that checks see exactly what a request would use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zcb {

struct parsedURL {
  std::string scheme;  // lower case
  bool hasAuthority = false;  // "scheme://host..."
  bool opaque = false;        // "scheme:path" with no slash after the colon
  std::optional<std::string> userInfo;  // before an "@" in front of the host
  std::string host;      // without port or IPv6 brackets, as written
  std::string hostPort;  // the host part as written: brackets and port included
  std::optional<std::string> port;  // the text after the host's colon, possibly empty
  std::string path;                 // as written, escapes kept
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL written out again: the scheme in lower case, the rest as it was.
  [[nodiscard]] std::string text() const;
  // The same without the fragment, which never goes to a server.
  [[nodiscard]] std::string requestText() const;
};

// Refuses what no request could use: no scheme, control characters or white
// space, a malformed percent escape, a port that is not digits, an unclosed
// IPv6 bracket.
std::optional<parsedURL> parseURL(std::string_view text);

// An IPv4 literal in dotted form, or any IPv6 literal.
bool isIPAddress(std::string_view host);

}  // namespace zcb
