#include "doubao/download.h"

#include <gtest/gtest.h>

#include "doubao/errors.h"

namespace zcb::doubao {
namespace {

TEST(AllowedDoubaoImageURL, OnlyHTTPSOnTheStandardPortBelowTheImageDomains) {
  const std::string longHost = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(47, 'd') + ".doubaocdn.com";  // 253 characters
  ASSERT_EQ(longHost.size(), 253u);
  struct row {
    std::string url;
    bool allowed;
  };
  const row rows[] = {
      {"https://aka.doubaocdn.com/s/abc", true},
      {"https://[aka.doubaocdn.com]/s/abc", false},
      {"https://p3-x.byteimg.com/img/a.png?x=1#f", true},
      {"HTTPS://IMG.DOUBAOCDN.COM/a.png", true},
      {"https://img.doubaocdn.com:443/a.png", true},
      {"https://" + longHost + "/a", true},
      {"https://e" + longHost + "/a", false},  // 254 characters
      {"http://img.doubaocdn.com/a.png", false},
      {"https://img.doubaocdn.com:8443/a.png", false},
      {"https://img.doubaocdn.com:/a.png", false},
      {"https://img.doubaocdn.com:0443/a.png", false},
      {"https://user@img.doubaocdn.com/a.png", false},
      {"https://user:pw@img.doubaocdn.com/a.png", false},
      {"https://doubaocdn.com/a.png", false},
      {"https://byteimg.com/a.png", false},
      {"https://img.doubaocdn.com./a.png", false},
      {"https://img..doubaocdn.com/a.png", false},
      {"https://-img.doubaocdn.com/a.png", false},
      {"https://img-.doubaocdn.com/a.png", false},
      {"https://im_g.doubaocdn.com/a.png", false},
      {"https://" + std::string(64, 'a') + ".doubaocdn.com/a", false},
      {"https://img.doubaocdn.com.evil.com/a.png", false},
      {"https://evildoubaocdn.com/a.png", false},
      {"https://127.0.0.1/a.png", false},
      {"https://[::1]/a.png", false},
      {"https://localhost/a.png", false},
      {"https:img.doubaocdn.com/a.png", false},
      {"ftp://img.doubaocdn.com/a.png", false},
  };
  for (const auto& r : rows) EXPECT_EQ(allowedDoubaoImageURL(parseURL(r.url)), r.allowed) << r.url;
  EXPECT_FALSE(allowedDoubaoImageURL(std::nullopt));
}

TEST(DoubaoDownloadError, TheContextFirstThenTheTransportsWords) {
  struct row {
    const char* text;
    const char* subtype;
  };
  const row rows[] = {
      {"SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to get local issuer "
       "certificate",
       "certificate"},
      {"Couldn't resolve proxy name: Could not resolve proxy: p.example", "proxy"},
      {"Couldn't resolve host name: Could not resolve host: img.doubaocdn.com", "dns"},
      {"operation timed out: the transfer's time limit passed", "timeout"},
      {"Couldn't connect to server: Failed to connect to img.doubaocdn.com port 443: Connection refused",
       "connection"},
      {"Failure when receiving data from the peer", "connection"},
  };
  const auto live = Context::background();
  for (const auto& r : rows) {
    const auto error = doubaoDownloadError(*live, r.text);
    EXPECT_EQ(error.Code, "doubao_network_error") << r.text;
    EXPECT_EQ(error.Subtype, r.subtype) << r.text;
  }
  const auto cancelled = Context::withCancel(live);
  cancelled->cancel();
  EXPECT_EQ(doubaoDownloadError(*cancelled, "timed out").Code, "doubao_cancelled");
  const auto expired = Context::withTimeout(live, std::chrono::milliseconds(0));
  EXPECT_EQ(doubaoDownloadError(*expired, "connection reset").Code, "doubao_timeout");
}

TEST(DownloadDoubaoImage, RefusesAddressesOutsideTheAllowListWithoutAnyRequest) {
  for (const char* url : {"http://img.doubaocdn.com/a.png", "https://127.0.0.1/a.png", "not a url", ""}) {
    const auto result = downloadDoubaoImage(Context::background(), url);
    ASSERT_FALSE(result) << url;
    ASSERT_NE(result.error().bridge(), nullptr);
    EXPECT_EQ(result.error().bridge()->Code, "doubao_image_url_blocked") << url;
  }
}

}  // namespace
}  // namespace zcb::doubao
