// Image downloads against a real HTTPS server. Run by tests/https/run-in-
// namespace, where the image hosts' names lead to the test server on this
// machine and the system's certificate bundle trusts the test authority: the
// download code runs exactly as it would for a user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/text.h"
#include "doubao/download.h"
#include "doubao_fixture.h"
#include "host_fixture.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/system.h"
#include "support/environment.h"
#include "windows_proxy_settings.h"

namespace zcb::testing {
namespace {

using namespace std::chrono_literals;

// What the server sends for /png/<n>: the signature, then byte i is i % 256.
std::string servedPNG(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (std::size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>(i % 256);
  return bytes;
}

class httpsServerTest : public doubaoHostTest {
 protected:
  void SetUp() override {
    doubaoHostTest::SetUp();
    const char* log = std::getenv("ZCB_HTTPS_LOG");
    ASSERT_NE(log, nullptr) << "run these tests through tests/https/run-in-namespace";
    log_ = log;
    std::ofstream(log_, std::ios::trunc);
  }

  // Every request the server received since the test began.
  [[nodiscard]] std::vector<json> requests() const {
    std::vector<json> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // No request ever left the allow-list, and none carried a Referer or a
  // proxy's credentials.
  void expectOnlyAllowedRequests() const { expectOnlyAllowed(requests()); }
  static void expectOnlyAllowed(const std::vector<json>& requests) {
    for (const auto& request : requests) {
      EXPECT_EQ(request["port"], 443) << request.dump();
      EXPECT_EQ(request["tls"], true) << request.dump();
      const auto url = parseURL("https://" + request["host"].get<std::string>() + "/");
      EXPECT_TRUE(doubao::allowedDoubaoImageURL(url)) << request.dump();
      for (const auto& [name, value] : request["headers"].items()) {
        EXPECT_FALSE(equalFoldASCII(name, "referer")) << request.dump();
        EXPECT_FALSE(equalFoldASCII(name, "proxy-authorization")) << request.dump();
      }
    }
  }

  std::string log_;
};

using DoubaoDownload = httpsServerTest;
using DoubaoGenerateOverHTTPS = httpsServerTest;

std::string codeOf(const Result<generatedImage>& result) {
  if (result) return "ok";
  const auto* error = result.error().bridge();
  if (error == nullptr) return "system: " + result.error().text();
  return error->Subtype.empty() ? error->Code : error->Code + "/" + error->Subtype;
}

TEST_F(DoubaoDownload, FollowsOnlyAllowedRedirectsAndChecksWhatArrives) {
  constexpr std::size_t maxBytes = doubao::maxDoubaoImageBytes;
  struct row {
    std::string url;
    std::string outcome;
    std::size_t requests;  // how many the server must have received
    std::size_t size = 0;  // of an image that arrived
  };
  const std::string img = "https://img.doubaocdn.com";
  const row rows[] = {
      {img + "/png/100", "ok", 1, 100},
      {"https://p9.byteimg.com:443/png/64", "ok", 1, 64},
      {"https://aka.doubaocdn.com/hops/5/png/64", "ok", 6, 64},
      {"https://aka.doubaocdn.com/hops/6/png/64", "doubao_image_url_blocked", 6},
      {img + "/to?location=http%3A%2F%2Fimg.doubaocdn.com%2Fpng%2F64", "doubao_image_url_blocked", 1},
      {img + "/to?location=https%3A%2F%2Fother.example.com%2Fpng%2F64", "doubao_image_url_blocked", 1},
      {img + "/to?location=https%3A%2F%2Fdoubaocdn.com%2Fpng%2F64", "doubao_image_url_blocked", 1},
      {img + "/to?location=https%3A%2F%2Fimg.doubaocdn.com%3A8443%2Fpng%2F64", "doubao_image_url_blocked", 1},
      {img + "/to?location=https%3A%2F%2F127.0.0.1%2Fpng%2F64", "doubao_image_url_blocked", 1},
      {img + "/to?location=%2F%2Fp9.byteimg.com%2Fpng%2F32", "ok", 2, 32},
      {img + "/redirect-no-location", "doubao_network_error/connection", 1},
      {img + "/status/404", "doubao_network_error/connection", 1},
      {img + "/hops/2/status/500", "doubao_network_error/connection", 3},
      {img + "/png/" + std::to_string(maxBytes), "ok", 1, maxBytes},
      {img + "/png/" + std::to_string(maxBytes + 1), "doubao_image_too_large", 1},
      {img + "/png-unsized/" + std::to_string(maxBytes + 1), "doubao_image_too_large", 1},
      {img + "/declared-too-big", "doubao_image_too_large", 1},
      {img + "/gif", "doubao_image_invalid", 1},
      {img + "/png7", "doubao_image_invalid", 1},
      {"https://bad-cert.doubaocdn.com/png/64", "doubao_network_error/certificate", 0},
  };
  for (const auto& r : rows) {
    std::ofstream(log_, std::ios::trunc);
    const auto result = doubao::downloadDoubaoImage(Context::background(), r.url);
    EXPECT_EQ(codeOf(result), r.outcome) << r.url;
    EXPECT_EQ(requests().size(), r.requests) << r.url;
    expectOnlyAllowedRequests();
    if (!result) continue;
    EXPECT_EQ(result->MIME, "image/png") << r.url;
    EXPECT_EQ(result->Data.size(), r.size) << r.url;
    if (r.size < 1024) {
      EXPECT_EQ(result->Data, servedPNG(r.size)) << r.url;
    }
  }
}

TEST_F(DoubaoDownload, ItsOwnTimeLimitIsANetworkTimeoutAndACancelEndsItAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  const auto slow = doubao::downloadDoubaoImage(Context::background(), "https://img.doubaocdn.com/stall", 300ms);
  EXPECT_EQ(codeOf(slow), "doubao_network_error/timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  const auto image = Context::withTimeout(Context::background(), 200ms);
  EXPECT_EQ(codeOf(doubao::downloadDoubaoImage(image, "https://img.doubaocdn.com/stall")), "doubao_timeout");

  const auto request = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    request->cancel();
  });
  const auto cancelStarted = std::chrono::steady_clock::now();
  const auto cancelled = doubao::downloadDoubaoImage(request, "https://img.doubaocdn.com/stall");
  const auto took = std::chrono::steady_clock::now() - cancelStarted;
  canceller.join();
  EXPECT_EQ(codeOf(cancelled), "doubao_cancelled");
  EXPECT_LT(took, 800ms) << "the cancel must end the body's wait within a fraction of a second";
}

// The test proxy of server.py asks for these; the password has every
// character that must be escaped in a URL's user information.
const std::string proxyPassword = "p@ss:w/rd%";
const std::string proxyCredentials = "zcb-user:p%40ss%3Aw%2Frd%25";

class DoubaoDownloadThroughAProxy : public httpsServerTest {
 protected:
  void SetUp() override {
    httpsServerTest::SetUp();
    const char* log = std::getenv("ZCB_PROXY_LOG");
    ASSERT_NE(log, nullptr) << "run these tests through tests/https/run-in-namespace";
    proxyLog_ = log;
  }

  // What the proxy was asked, as "CONNECT target credentials" lines.
  [[nodiscard]] std::vector<std::string> proxyRequests() const {
    std::vector<std::string> lines;
    std::ifstream in(proxyLog_);
    for (std::string line; std::getline(in, line);) {
      const auto record = json::parse(line);
      lines.push_back(record["method"].get<std::string>() + " " + record["target"].get<std::string>() + " " +
                      record["credentials"].get<std::string>());
    }
    return lines;
  }

  std::string proxyLog_;
};

TEST_F(DoubaoDownloadThroughAProxy, TheCredentialsOfTheProxyURLOpenTheTunnel) {
  const bool windows = platform::operatingSystem == "windows";
  const std::string tunnel = "CONNECT img.doubaocdn.com:443 ";
  struct row {
    std::string proxy;
    std::string outcome;  // empty: not for this build
    // The proxy's log: the last request it saw; empty when never asked.
    std::string lastAtProxy;
  };
  // Wine's WinHTTP reads a proxy's answer to CONNECT but never looks at its
  // status: after a 407 it starts the TLS handshake on the refused connection
  // and fails as if the certificate were bad, without ever sending the
  // credentials (seen with Wine 8). Windows answers the challenge; under Wine
  // only the schemes it must refuse are tested here.
  const bool tunnelsWithCredentials = !runningUnderWine();
  const row rows[] = {
      {"http://" + proxyCredentials + "@127.0.0.1:3128", "ok", tunnel + "right"},
      {proxyCredentials + "@127.0.0.1:3128", "ok", tunnel + "right"},
      {"HTTP://" + proxyCredentials + "@127.0.0.1:3128/", "ok", tunnel + "right"},
      {"http://zcb-user:p%40ss@127.0.0.1:3128", "doubao_network_error/proxy", tunnel + "wrong"},
      {"http://zcb-user@127.0.0.1:3128", "doubao_network_error/proxy", tunnel + "wrong"},
      {"http://127.0.0.1:3128", "doubao_network_error/proxy", tunnel + "none"},
      // Schemes that the transport cannot speak: never sent as if they were
      // plain HTTP. libcurl speaks TLS to a proxy and SOCKS; WinHTTP neither.
      {"ftp://" + proxyCredentials + "@127.0.0.1:3128", "doubao_network_error/proxy", ""},
      {"https://" + proxyCredentials + "@127.0.0.1:3129", windows ? "doubao_network_error/proxy" : "ok",
       windows ? "" : tunnel + "right"},
      {"socks5://" + proxyCredentials + "@127.0.0.1:3128", windows ? "doubao_network_error/proxy" : "", ""},
      {"socks5h://" + proxyCredentials + "@127.0.0.1:3128", windows ? "doubao_network_error/proxy" : "", ""},
  };
  for (const auto& r : rows) {
    if (r.outcome.empty() || (r.lastAtProxy.starts_with(tunnel) && !tunnelsWithCredentials)) continue;
    // libcurl reads the lower-case names first; on Windows both are one.
    const scopedVariables variables({{"https_proxy", r.proxy},
                                     {"HTTPS_PROXY", r.proxy},
                                     {"all_proxy", ""},
                                     {"ALL_PROXY", ""},
                                     {"no_proxy", ""},
                                     {"NO_PROXY", ""}});
    std::ofstream(log_, std::ios::trunc);
    std::ofstream(proxyLog_, std::ios::trunc);
    const auto result = doubao::downloadDoubaoImage(Context::background(), "https://img.doubaocdn.com/png/64");
    EXPECT_EQ(codeOf(result), r.outcome) << r.proxy;
    const auto asked = proxyRequests();
    EXPECT_EQ(asked.empty() ? "" : asked.back(), r.lastAtProxy) << r.proxy;
    EXPECT_EQ(requests().size(), result ? 1u : 0u) << r.proxy;
    expectOnlyAllowedRequests();
    if (result) {
      EXPECT_EQ(result->Data, servedPNG(64)) << r.proxy;
      continue;
    }
    // The transport's own words say "proxy", and never give the password away.
    const auto failure = platform::httpGet(*Context::background(), {.url = "https://img.doubaocdn.com/png/64",
                                                                   .acceptHead = [](const auto&) { return true; },
                                                                   .acceptBody = [](auto) { return true; }});
    ASSERT_FALSE(failure) << r.proxy;
    EXPECT_NE(toLowerASCII(failure.error().text).find("proxy"), std::string::npos) << failure.error().text;
    for (const std::string_view secret : {std::string_view(proxyPassword), std::string_view("p%40ss")}) {
      EXPECT_EQ(failure.error().text.find(secret), std::string::npos) << failure.error().text;
    }
  }
  if (!tunnelsWithCredentials) std::cout << "[ wine ] tunnels through a proxy that asks for credentials not tested\n";
}

// The current user's Windows proxy settings apply when no proxy variable
// is set, as WinHTTP reads them: Windows only. The proxy on :3130 asks for no
// credentials, as a proxy of the settings must not.
class DoubaoDownloadThroughTheWindowsProxySettings : public DoubaoDownloadThroughAProxy {
 protected:
  void SetUp() override {
    DoubaoDownloadThroughAProxy::SetUp();
    if (platform::operatingSystem != "windows") GTEST_SKIP() << "only Windows has proxy settings";
  }

  // A configuration script on the test server answering `result` for every
  // URL. WinHTTP keeps a script it fetched for a while, so each is new.
  static std::string scriptAnswering(std::string_view result) {
    static int made = 0;
    std::string escaped;
    for (const char c : result) escaped += c == ' ' ? "%20" : c == ':' ? "%3A" : c == ';' ? "%3B" : std::string(1, c);
    return "http://127.0.0.1/pac?result=" + escaped + "&n=" + std::to_string(++made);
  }
  static std::string scriptThatStalls() {
    static int made = 0;
    return "http://127.0.0.1/stall?n=" + std::to_string(++made);
  }

  // The requests for images: all but the fetches of scripts, on port 80.
  [[nodiscard]] std::vector<json> imageRequests() const {
    auto all = requests();
    std::erase_if(all, [](const json& request) { return request["port"] == 80; });
    return all;
  }

  [[nodiscard]] std::vector<std::string> proxied() const { return proxyLogLines(proxyLog_); }

  // The proxy variables blank (on Windows their names have no letter case),
  // but `name` set to `value`.
  static scopedVariables proxyVariables(const std::string& name = {}, const std::string& value = {}) {
    const auto valueOf = [&](std::string_view variable) { return variable == name ? value : std::string(); };
    return scopedVariables({{"HTTPS_PROXY", valueOf("HTTPS_PROXY")},
                            {"HTTP_PROXY", valueOf("HTTP_PROXY")},
                            {"NO_PROXY", valueOf("NO_PROXY")},
                            {"ALL_PROXY", ""}});
  }
};

TEST_F(DoubaoDownloadThroughTheWindowsProxySettings, TheFixedProxyTheScriptOrDetectionAndAVariableBeforeThem) {
  // Wine keeps a connection for later sessions too: one that the server
  // closes shows each request's own way.
  const std::string image = "https://img.doubaocdn.com/png/64?close=1";
  const std::string tunnel = "3130 CONNECT img.doubaocdn.com:443 none";
  struct row {
    const char* name;
    windowsProxySettings settings;
    std::pair<std::string, std::string> variable;  // set besides the settings
    std::string outcome;
    std::vector<std::string> proxied;  // empty: the download went direct
  };
  const std::string dead = "127.0.0.1:9";  // nothing listens there
  using windows = windowsProxySettings;
  // Wine reads a proxy's answer to CONNECT but never its status (see above):
  // a tunnel refused with 407 fails there as if the certificate were bad.
  const bool tunnelsSeeTheirStatus = !runningUnderWine();
  const row rows[] = {
      {"a fixed proxy", windows::fixed("127.0.0.1:3130"), {}, "ok", {tunnel}},
      {"a proxy per scheme", windows::fixed("http=127.0.0.1:3128;https=127.0.0.1:3130"), {}, "ok", {tunnel}},
      {"only another scheme's proxy", windows::fixed("http=127.0.0.1:3130"), {}, "ok", {}},
      {"a host in the bypass list", windows::fixed("127.0.0.1:3130", "<local>;*.doubaocdn.com"), {}, "ok", {}},
      {"<local> alone, for a name with dots", windows::fixed("127.0.0.1:3130", "<local>"), {}, "ok", {tunnel}},
      {"a script naming the proxy", windows::script(scriptAnswering("PROXY 127.0.0.1:3130")), {}, "ok", {tunnel}},
      {"a script answering DIRECT, before the fixed proxy",
       windows::script(scriptAnswering("DIRECT"), dead), {}, "ok", {}},
      {"a script that cannot be had, then the fixed proxy",
       windows::script("http://127.0.0.1/status/404?n=1", "127.0.0.1:3130"), {}, "ok", {tunnel}},
      {"a script that cannot be had and nothing else", windows::script("http://127.0.0.1:9/proxy.pac"), {}, "ok", {}},
      {"detection that finds nothing, then the script",
       windows::detection(scriptAnswering("PROXY 127.0.0.1:3130")), {}, "ok", {tunnel}},
      {"detection alone, which finds nothing", windows::detection(), {}, "ok", {}},
      {"a variable before the settings", windows::fixed("127.0.0.1:3128"), {"HTTPS_PROXY", "http://127.0.0.1:3130"},
       "ok", {tunnel}},
      {"NO_PROXY is a variable too", windows::fixed("127.0.0.1:3130"), {"NO_PROXY", "localhost"}, "ok", {}},
      {"a fixed proxy that is not there", windows::fixed(dead), {}, "doubao_network_error/proxy", {}},
      {"a script's proxy that is not there", windows::script(scriptAnswering("PROXY " + dead)), {},
       "doubao_network_error/proxy", {}},
      {"a proxy that asks for credentials", windows::fixed("127.0.0.1:3128"), {},
       tunnelsSeeTheirStatus ? "doubao_network_error/proxy" : "", {"3128 CONNECT img.doubaocdn.com:443 none"}},
  };
  for (const auto& r : rows) {
    if (r.outcome.empty()) continue;
    const auto variables = proxyVariables(r.variable.first, r.variable.second);
    const scopedProxySettings settings(r.settings);
    ASSERT_TRUE(settings.written()) << r.name;
    std::ofstream(log_, std::ios::trunc);
    std::ofstream(proxyLog_, std::ios::trunc);
    const auto started = std::chrono::steady_clock::now();
    const auto result = doubao::downloadDoubaoImage(Context::background(), image);
    // Detection finds nothing at once here (no network beyond this machine,
    // so no name server to ask), and no row waits for a bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << r.name;
    EXPECT_EQ(codeOf(result), r.outcome) << r.name;
    EXPECT_EQ(proxied(), r.proxied) << r.name;
    EXPECT_EQ(imageRequests().size(), result ? 1u : 0u) << r.name;
    expectOnlyAllowed(imageRequests());
    if (result) {
      EXPECT_EQ(result->Data, servedPNG(64)) << r.name;
      continue;
    }
    const auto failure = platform::httpGet(*Context::background(), {.url = image,
                                                                   .acceptHead = [](const auto&) { return true; },
                                                                   .acceptBody = [](auto) { return true; }});
    ASSERT_FALSE(failure) << r.name;
    EXPECT_NE(toLowerASCII(failure.error().text).find("proxy"), std::string::npos) << failure.error().text;
  }
  if (!tunnelsSeeTheirStatus) std::cout << "[ wine ] a settings proxy that refuses the tunnel not tested\n";
}

// Went direct because the script could not be used, a failure says so: the
// script may be why nothing gets through.
TEST_F(DoubaoDownloadThroughTheWindowsProxySettings, AFailureAfterAnUnusableScriptNamesIt) {
  const auto variables = proxyVariables();
  const scopedProxySettings settings(windowsProxySettings::script("http://127.0.0.1:9/proxy.pac"));
  ASSERT_TRUE(settings.written());
  const auto failure = platform::httpGet(*Context::background(), {.url = "https://127.0.0.1:9/",
                                                                 .acceptHead = [](const auto&) { return true; },
                                                                 .acceptBody = [](auto) { return true; }});
  ASSERT_FALSE(failure);
  EXPECT_NE(failure.error().text.find("failed to connect to 127.0.0.1:9"), std::string::npos) << failure.error().text;
  EXPECT_NE(failure.error().text.find("proxy configuration script"), std::string::npos) << failure.error().text;
}

// A script that never arrives holds the download up no longer than the
// request allows, and at most ten seconds: then the fixed proxy serves.
TEST_F(DoubaoDownloadThroughTheWindowsProxySettings, AStalledScriptEndsWithTheRequestOrAfterItsBound) {
  const auto variables = proxyVariables();
  const std::string image = "https://img.doubaocdn.com/png/64?close=1";

  const auto timed = [&](auto&& run) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = run();
    return std::pair(codeOf(result), std::chrono::steady_clock::now() - started);
  };
  {
    const scopedProxySettings settings(windowsProxySettings::script(scriptThatStalls(), "127.0.0.1:3130"));
    const auto [code, took] = timed([&] { return doubao::downloadDoubaoImage(Context::background(), image, 300ms); });
    EXPECT_EQ(code, "doubao_network_error/timeout");
    EXPECT_LT(took, 1500ms);
  }
  {
    const scopedProxySettings settings(windowsProxySettings::script(scriptThatStalls(), "127.0.0.1:3130"));
    const auto request = Context::withCancel(Context::background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      request->cancel();
    });
    const auto [code, took] = timed([&] { return doubao::downloadDoubaoImage(request, image); });
    canceller.join();
    EXPECT_EQ(code, "doubao_cancelled");
    EXPECT_LT(took, 800ms) << "a cancel ends the wait for the script at once";
  }
  {
    const scopedProxySettings settings(windowsProxySettings::script(scriptThatStalls(), "127.0.0.1:3130"));
    std::ofstream(proxyLog_, std::ios::trunc);
    const auto [code, took] = timed([&] { return doubao::downloadDoubaoImage(Context::background(), image); });
    EXPECT_EQ(code, "ok");
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 13s);
    EXPECT_EQ(proxied(), std::vector<std::string>{"3130 CONNECT img.doubaocdn.com:443 none"});
  }
}

TEST_F(DoubaoGenerateOverHTTPS, DeliversEachImageFromItsShortLinkOrTheExport) {
  constexpr std::size_t bigger = (1u << 20) + 12345;  // spans several frames
  answer("prompt", json::array({
                       {{"reply", "https://p9.byteimg.com/png/300 原图：https://aka.doubaocdn.com/s/png-" +
                                      std::to_string(bigger) + "】。"},
                        {"session", "s-1"}},
                       {{"reply", "图片已生成"}, {"session", "s-2"}},
                   }));
  answer("--export", {{"reply", "https://aka.doubaocdn.com/s/png-300"}});
  const auto run = serveRequest(
      {{"requestId", "g"}, {"operation", "doubao-generate"}, {"payload", {{"prompt", "猫"}, {"count", 2}}}},
      environment());
  ASSERT_EQ(run.replies.back()["type"], "result") << run.replies.back().dump();
  EXPECT_EQ(run.replies.back()["data"]["provider"], "doubao");
  EXPECT_EQ(run.replies.back()["data"]["model"], "seedream_5.5");
  const auto images = reassembleImages(run.replies, "g");
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], servedPNG(bigger)) << "the short link wins over the address before it";
  EXPECT_EQ(images[1], servedPNG(300)) << "the second image's link came from the session's export";

  std::vector<std::string> paths;
  for (const auto& request : requests()) paths.push_back(request["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/s/png-" + std::to_string(bigger), "/png/" + std::to_string(bigger),
                                             "/s/png-300", "/png/300"}));
  expectOnlyAllowedRequests();
  EXPECT_FALSE(sessionsLeft());
}

}  // namespace
}  // namespace zcb::testing
