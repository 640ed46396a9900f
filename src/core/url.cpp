#include "core/url.h"

#include <algorithm>

#include "base/text.h"

namespace zcb {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validScheme(std::string_view scheme) {
  return !scheme.empty() && isAlpha(scheme.front()) && std::ranges::all_of(scheme, [](char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Every "%" starts two hex digits.
bool validEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
  }
  return true;
}

bool hasControlOrSpace(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// What brackets may hold: an IPv6 address, perhaps ending in dotted form and
// a zone ("%25eth0"); never a name, which would slip past a check of names.
bool ipv6Literal(std::string_view host) {
  const auto zone = host.find("%25");
  const auto address = host.substr(0, zone);
  const auto zoneName = zone == std::string_view::npos ? std::string_view("x") : host.substr(zone + 3);
  return address.find(':') != std::string_view::npos &&
         std::ranges::all_of(address, [](char c) { return isHex(c) || c == ':' || c == '.'; }) &&
         !zoneName.empty() && std::ranges::all_of(zoneName, [](char c) {
           return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
         });
}

// The authority: user information, host, port.
bool splitAuthority(std::string_view authority, parsedURL& url) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  url.hostPort = std::string(authority);
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || !ipv6Literal(authority.substr(1, close - 1))) return false;
    url.host = std::string(authority.substr(1, close - 1));
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    const auto port = rest.substr(1);
    if (!std::ranges::all_of(port, isDigit)) return false;
    url.port = std::string(port);
  }
  return true;
}

}  // namespace

std::optional<parsedURL> parseURL(std::string_view text) {
  if (hasControlOrSpace(text) || !validEscapes(text)) return std::nullopt;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  parsedURL url;
  url.scheme = toLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    url.hasAuthority = true;
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (!splitAuthority(rest.substr(0, slash), url)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else {
    url.opaque = !rest.starts_with('/');
  }
  url.path = std::string(rest);
  return url;
}

std::string parsedURL::requestText() const {
  std::string out = scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (userInfo) out += *userInfo + "@";
    out += hostPort;
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string parsedURL::text() const {
  std::string out = requestText();
  if (fragment) out += "#" + *fragment;
  return out;
}

bool isIPAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const auto part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, isDigit) || std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace zcb
