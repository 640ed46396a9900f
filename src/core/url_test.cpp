#include "core/url.h"

#include <gtest/gtest.h>

namespace zcb {
namespace {

TEST(ParseURL, SplitsThePartsAsWritten) {
  const auto url = parseURL("HTTPS://User:pw@Img.Example.com:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userInfo, "User:pw");
  EXPECT_EQ(url->host, "Img.Example.com");
  EXPECT_EQ(url->hostPort, "Img.Example.com:8443");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a%20b/c");
  EXPECT_EQ(url->query, "x=1&y=2");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->text(), "https://User:pw@Img.Example.com:8443/a%20b/c?x=1&y=2#frag");
  EXPECT_EQ(url->requestText(), "https://User:pw@Img.Example.com:8443/a%20b/c?x=1&y=2");
}

TEST(ParseURL, ShapesAndRefusals) {
  struct row {
    const char* text;
    bool parses;
    bool opaque = false;
    const char* host = "";
    const char* port = nullptr;
  };
  const row rows[] = {
      {"https://a.b", true, false, "a.b"},
      {"https://a.b:", true, false, "a.b", ""},
      {"https://[::1]:443/x", true, false, "::1", "443"},
      {"https://@a.b/", true, false, "a.b"},
      {"mailto:someone@a.b", true, true},
      {"https:/just/a/path", true, false},
      {"https://a.b:4x3/", false},
      {"https://[fe80::1%25eth0]:8/", true, false, "fe80::1%25eth0", "8"},
      {"https://[::1/", false},
      {"https://[img.example.com]/", false},
      {"https://[127.0.0.1]/", false},
      {"https://[::1%25]/", false},
      {"https://[::1]x/", false},
      {"https://a.b/%zz", false},
      {"https://a.b/%4", false},
      {"https://a.b/ spaced", false},
      {"https://a.b/\x01", false},
      {"//a.b/no-scheme", false},
      {"1https://a.b", false},
      {"no colon at all", false},
      {"", false},
  };
  for (const auto& r : rows) {
    const auto url = parseURL(r.text);
    ASSERT_EQ(url.has_value(), r.parses) << r.text;
    if (!url) continue;
    EXPECT_EQ(url->opaque, r.opaque) << r.text;
    EXPECT_EQ(url->host, r.host) << r.text;
    EXPECT_EQ(url->port.has_value(), r.port != nullptr) << r.text;
    if (r.port != nullptr) {
      EXPECT_EQ(*url->port, r.port) << r.text;
    }
  }
}

TEST(IsIPAddress, DottedQuadsAndAnyIPv6) {
  for (const char* ip : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "fe80::1%25eth0"}) {
    EXPECT_TRUE(isIPAddress(ip)) << ip;
  }
  for (const char* name : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "a.b.c.d", "example.com", ""}) {
    EXPECT_FALSE(isIPAddress(name)) << name;
  }
}

}  // namespace
}  // namespace zcb
