// The two lists of the Windows proxy settings, in the forms WinHTTP gives
// them: the proxy list ("proxy:8080", "a:1;b:2", "http=a:1;https=b:2") and
// the bypass list ("<local>;*.example.com;10.*"). Pure text: the Windows
// build reads the lists from the system, and both builds test them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zcb::platform {

// The proxy that `list` names for a request of `scheme` ("http" or "https"):
// the first entry given for that scheme ("https=b:2"), else the first entry
// for every scheme ("a:1"), else none (the request goes direct, as it does
// when only other schemes, "socks=" say, are named). Entries are separated
// by semicolons or white space; the entry comes back as written, which may
// include a "scheme://" of the proxy itself.
std::optional<std::string_view> proxyListEntry(std::string_view list, std::string_view scheme);

// True when `bypass` names the target: `host` (an IPv6 literal with or
// without its brackets) reached by `scheme` on `port`. An entry is a pattern
// of the host name in which "*" stands for any run of characters, compared
// without case, optionally after "scheme://" and before ":port", which then
// must match too; "<local>" names every host without a dot (so "localhost",
// never "127.0.0.1"). Entries are separated by semicolons or white space.
// No address is bypassed unless an entry names it: not even a loopback one.
bool bypassListNames(std::string_view bypass, std::string_view scheme, std::string_view host, std::uint16_t port);

}  // namespace zcb::platform
