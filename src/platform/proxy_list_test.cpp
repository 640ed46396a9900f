#include "platform/proxy_list.h"

#include <gtest/gtest.h>

#include <string>

namespace zcb::platform {
namespace {

TEST(ProxyListEntry, TakesTheSchemesOwnEntryElseTheOneForEveryScheme) {
  struct row {
    std::string list;
    std::string scheme;
    std::optional<std::string> entry;
  };
  const row rows[] = {
      {"proxy:8080", "https", "proxy:8080"},
      {"proxy:8080", "http", "proxy:8080"},
      {"a:1;b:2", "https", "a:1"},
      {"  a:1   b:2 ", "https", "a:1"},
      {";;a:1;", "http", "a:1"},
      {"http=a:1;https=b:2", "https", "b:2"},
      {"http=a:1;https=b:2", "http", "a:1"},
      {"HTTPS=b:2", "https", "b:2"},
      {"https=b:2;https=c:3", "https", "b:2"},
      {"all:9;https=b:2", "https", "b:2"},
      {"https=b:2;all:9", "http", "all:9"},
      {"http=a:1", "https", std::nullopt},
      {"socks=s:1080", "https", std::nullopt},
      {"ftp=f:21;socks=s:1080", "http", std::nullopt},
      {"https=", "https", std::nullopt},
      {"http=http://a:1/", "http", "http://a:1/"},
      {"https://tls-proxy:443", "https", "https://tls-proxy:443"},
      {"", "https", std::nullopt},
      {" ; ", "https", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto entry = proxyListEntry(r.list, r.scheme);
    EXPECT_EQ(entry ? std::optional<std::string>(*entry) : std::nullopt, r.entry) << r.list << " for " << r.scheme;
  }
}

TEST(BypassListNames, MatchesNamesPatternsSchemesAndPorts) {
  struct row {
    std::string bypass;
    std::string host;
    bool bypassed;
    std::string scheme = "https";
    std::uint16_t port = 443;
  };
  const row rows[] = {
      {"<local>", "localhost", true},
      {"<LOCAL>", "intranet", true},
      {"<local>", "127.0.0.1", false},
      {"<local>", "img.doubaocdn.com", false},
      {"<local>", "::1", false},
      {"<local>", "[::1]", false},
      {"", "localhost", false},
      {"other.example.com", "127.0.0.1", false},
      {"img.doubaocdn.com", "img.doubaocdn.com", true},
      {"IMG.doubaocdn.com", "img.DoubaoCDN.com", true},
      {"doubaocdn.com", "img.doubaocdn.com", false},
      {"*.doubaocdn.com", "img.doubaocdn.com", true},
      {"*.doubaocdn.com", "a.b.doubaocdn.com", true},
      {"*.doubaocdn.com", "doubaocdn.com", false},
      {"*.doubaocdn.com", "img.doubaocdn.com.evil.example", false},
      {"*doubaocdn.com", "notdoubaocdn.com", true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"*", "anything.example", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a.example;b.example", "b.example", true},
      {"a.example b.example", "b.example", true},
      {"  ; b.example ;", "b.example", true},
      {"https://img.doubaocdn.com", "img.doubaocdn.com", true},
      {"http://img.doubaocdn.com", "img.doubaocdn.com", false},
      {"http://localhost", "localhost", true, "http", 80},
      {"img.doubaocdn.com:443", "img.doubaocdn.com", true},
      {"img.doubaocdn.com:8443", "img.doubaocdn.com", false},
      {"img.doubaocdn.com:", "img.doubaocdn.com", false},
      {"img.doubaocdn.com:x", "img.doubaocdn.com", false},
      {"img.doubaocdn.com:70000", "img.doubaocdn.com", false},
      {"img.doubaocdn.com/", "img.doubaocdn.com", true},
      {"[::1]", "::1", true},
      {"[::1]:443", "[::1]", true},
      {"[::1]:80", "[::1]", false},
      {"::1", "[::1]", true},
      {"[::1", "::1", false},
      {"<-loopback>", "127.0.0.1", false},
      {":443", "img.doubaocdn.com", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(bypassListNames(r.bypass, r.scheme, r.host, r.port), r.bypassed)
        << "\"" << r.bypass << "\" for " << r.scheme << "://" << r.host << ":" << r.port;
  }
}

}  // namespace
}  // namespace zcb::platform
