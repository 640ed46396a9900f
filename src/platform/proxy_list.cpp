#include "platform/proxy_list.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "base/text.h"

namespace zcb::platform {

namespace {

bool isSeparator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The list's entries, without their separators; empty entries are dropped.
std::vector<std::string_view> entriesOf(std::string_view list) {
  std::vector<std::string_view> entries;
  while (!list.empty()) {
    const auto end = std::ranges::find_if(list, isSeparator) - list.begin();
    if (end > 0) entries.push_back(list.substr(0, end));
    list.remove_prefix(std::min(list.size(), static_cast<std::size_t>(end) + 1));
  }
  return entries;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// "*" matches any run of characters, the rest themselves without case. The
// last star's position is all the backtracking needs, so this is linear in
// practice and never recursive.
bool globMatches(std::string_view pattern, std::string_view text) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto same = [&](char a, char b) { return lower(a) == lower(b); };
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && same(pattern[p], text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// One bypass entry split into its parts; nullopt for an entry that cannot
// name a host (a bad port, an empty name).
struct bypassEntry {
  std::string_view scheme;  // empty: every scheme
  std::string_view host;    // the pattern
  std::optional<std::uint16_t> port;
};

std::optional<bypassEntry> parseBypassEntry(std::string_view entry) {
  bypassEntry parsed;
  if (const auto separator = entry.find("://"); separator != std::string_view::npos) {
    parsed.scheme = entry.substr(0, separator);
    entry.remove_prefix(separator + 3);
  }
  while (entry.ends_with('/')) entry.remove_suffix(1);
  std::string_view port;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parsed.host = entry.substr(1, close - 1);
    const auto rest = entry.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (std::ranges::count(entry, ':') == 1) {
    const auto colon = entry.find(':');
    parsed.host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  } else {
    parsed.host = entry;  // a name, or an IPv6 address without brackets
  }
  if (parsed.host.empty()) return std::nullopt;
  if (!port.empty() || entry.ends_with(':')) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
      return std::nullopt;
    }
    parsed.port = static_cast<std::uint16_t>(number);
  }
  return parsed;
}

}  // namespace

std::optional<std::string_view> proxyListEntry(std::string_view list, std::string_view scheme) {
  std::optional<std::string_view> forEveryScheme;
  for (const auto entry : entriesOf(list)) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!forEveryScheme) forEveryScheme = entry;
      continue;
    }
    if (equalFoldASCII(entry.substr(0, equals), scheme) && equals + 1 < entry.size()) {
      return entry.substr(equals + 1);
    }
  }
  return forEveryScheme;
}

bool bypassListNames(std::string_view bypass, std::string_view scheme, std::string_view host, std::uint16_t port) {
  host = withoutBrackets(host);
  for (const auto entry : entriesOf(bypass)) {
    if (equalFoldASCII(entry, "<local>")) {
      if (host.find_first_of(".:") == std::string_view::npos) return true;
      continue;
    }
    if (entry.starts_with('<')) continue;  // other markers mean nothing to WinHTTP
    const auto parsed = parseBypassEntry(entry);
    if (!parsed) continue;
    if (!parsed->scheme.empty() && !equalFoldASCII(parsed->scheme, scheme)) continue;
    if (parsed->port && *parsed->port != port) continue;
    if (globMatches(parsed->host, host)) return true;
  }
  return false;
}

}  // namespace zcb::platform
