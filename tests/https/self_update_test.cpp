// "self-update" end to end: the built host against the test server's update
// route on 127.0.0.1 (plain HTTP through the test-URL switch; run by
// tests/https/run-in-namespace, which says where the route's files go),
// installing into a scratch directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/json.h"
#include "core/world.h"
#include "host_fixture.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "support/programs.h"
#include "update/installation.h"
#include "update/manifest.h"
#include "update/manifest.h"
#include "windows_proxy_settings.h"

namespace zcb::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string callerOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const std::string builtIn(update::builtInOrigin);

std::string digestOf(std::string_view bytes) { return platform::toHex(*platform::sha256(bytes)); }

// A build that starts as one of this host does when run with nothing to
// say (it exits 0 and writes nothing), whose digest `tail` varies.
std::string executableBytes(std::string_view tail) {
  return platform::readFile(platform::pathFromUTF8(siblingProgram("quiet_build"))).value_or("") + std::string(tail);
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("ZCB_UPDATE_PAYLOAD_DIR"), nullptr) << "run these tests through tests/https/run-in-namespace";
    auto made = platform::TempDirectory::create("zarvelo-update-test-");
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
    fs::create_directories(installDir());
    clearPayload();
    writeManifest({{"name", "com.zarvelo.codex_bridge"},
                   {"description", "Zarvelo <bridge> & co"},
                   {"type", "stdio"},
                   {"path", "old"},
                   {"allowed_origins", {"https://example.com/", builtIn}}});
  }

  fs::path root() const { return dir_->path(); }
  fs::path installDir() const { return root() / "install"; }
  fs::path manifestPath() const { return installDir() / std::string(zcb::hostManifestFile); }

  // The files the route answers with, emptied for each test.
  static fs::path payloadDir() {
    const char* dir = std::getenv("ZCB_UPDATE_PAYLOAD_DIR");
    return platform::pathFromUTF8(dir != nullptr ? dir : "");
  }

  void clearPayload() {
    for (const auto& entry : fs::directory_iterator(payloadDir())) fs::remove(entry.path());
  }

  void serve(std::string_view name, std::string_view content) {
    ASSERT_TRUE(platform::writeOwnerOnlyFile(payloadDir() / std::string(name), content));
  }

  void writeManifest(const json& manifest) {
    ASSERT_TRUE(platform::writeOwnerOnlyFile(manifestPath(), manifest.dump()));
  }

  // Windows takes the profile from USERPROFILE; elsewhere HOME stands in
  // when it is unset.
  std::vector<std::string> environment() const {
    const auto profile = platform::pathToUTF8(root());
    std::vector<std::string> env = {
        "ZARVELO_CODEX_UPDATE_ALLOW_TEST_URL=1", "ZARVELO_CODEX_INSTALL_ROOT=" + platform::pathToUTF8(installDir()),
        "ZARVELO_CODEX_HOST_MANIFEST_PATH=",
        "USERPROFILE=" + (platform::operatingSystem == "windows" ? profile : std::string()), "HOME=" + profile};
    env.insert(env.end(), overrides_.begin(), overrides_.end());  // later entries win
    return env;
  }

  json update(const json& payload, const json& client = json::object(), const std::string& program = {}) {
    json request = {{"requestId", "u"}, {"operation", "self-update"}, {"payload", payload}};
    if (!client.empty()) request["client"] = client;
    // The fixture starts the host as the browser would for `callerOrigin`.
    const auto run = serveRequest(request, environment(), program);
    EXPECT_EQ(run.exitCode, 0);
    return run.replies.empty() ? json() : run.replies.back();
  }

  json payloadFor(const std::string& bytes) const {
    return {{"version", "2.0.0"}, {"sha256", digestOf(bytes)}, {"payloadUrl", url_}};
  }

  // The names in the install directory, sorted.
  std::vector<std::string> installed() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installDir())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  // The names of the temporary files of updates in the install directory.
  std::vector<std::string> temporaryFiles() const {
    auto names = installed();
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(".zarvelo_codex_bridge."); });
    return names;
  }

  // Starts an update whose download never ends (the route stalls after the
  // bytes), and returns once they are in the host's temporary file.
  std::unique_ptr<hostRun> startStalledUpdate(const std::string& bytes, std::string& temporary) {
    const auto before = temporaryFiles();
    auto host = std::make_unique<hostRun>(environment());
    host->write(requestFrame({{"requestId", "u"}, {"operation", "self-update"}, {"payload", payloadFor(bytes)}}));
    EXPECT_EQ(host->readReply().value_or(json())["stage"], "bridge-started");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (temporary.empty() && std::chrono::steady_clock::now() < until) {
      for (const auto& name : temporaryFiles()) {
        const auto state = platform::readFileState(installDir() / name);
        const auto size = static_cast<std::int64_t>(bytes.size());
        if (std::ranges::find(before, name) == before.end() && state && state->size == size) temporary = name;
      }
      std::this_thread::sleep_for(10ms);
    }
    return host;
  }

  std::optional<platform::TempDirectory> dir_;
  std::vector<std::string> overrides_;  // environment entries of one test
  const std::string url_ = "http://127.0.0.1/v1/codex-bridge/payload/" + std::string(platform::operatingSystem);
};

TEST_F(SelfUpdate, InstallsTheBuildSwitchesTheManifestAndReports) {
  const auto bytes = executableBytes("new build");
  serve("payload", bytes);
  const auto reply = update(payloadFor(bytes), {{"extensionId", callerOrigin.substr(19, 32)}});
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  const auto finalName = update::installedExecutableName(digestOf(bytes));
  const auto finalPath = platform::pathToUTF8(installDir() / finalName);
  EXPECT_EQ(reply["data"], json({{"updated", true},
                                 {"previousVersion", "1.5.0"},
                                 {"version", "2.0.0"},
                                 {"path", finalPath},
                                 {"sha256", digestOf(bytes)},
                                 {"allowedOrigins", {builtIn, callerOrigin}}}));
  EXPECT_EQ(platform::readFile(installDir() / finalName).value_or(""), bytes);
  if (platform::operatingSystem != "windows") {
    const auto perms = fs::status(installDir() / finalName).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  }
  const auto manifest = platform::readFile(manifestPath());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, update::serializeHostManifest({{"name", "com.zarvelo.codex_bridge"},
                                                     {"description", "Zarvelo <bridge> & co"},
                                                     {"type", "stdio"},
                                                     {"path", finalPath},
                                                     {"allowed_origins", {builtIn, callerOrigin}}}));
  EXPECT_EQ(installed(), (std::vector<std::string>{std::string(zcb::hostManifestFile), finalName}))
      << "no temporary file stays";

  // The same build again: the installed file is verified and kept.
  const auto again = update(payloadFor(bytes), {{"extensionId", callerOrigin.substr(19, 32)}});
  EXPECT_EQ(again["data"], reply["data"]);
  EXPECT_EQ(platform::readFile(manifestPath()).value_or(""), *manifest);
}

TEST_F(SelfUpdate, TheClientsOriginCountsOnlyWhenTheBrowserNamedIt) {
  const auto bytes = executableBytes("b");
  serve("payload", bytes);
  const auto reply = update(payloadFor(bytes), {{"extensionId", "ppppppppppppppppppppppppppppppppp"}});
  EXPECT_EQ(reply["data"]["allowedOrigins"], json({builtIn}));
  const auto other = update(payloadFor(bytes), {{"extensionId", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}});
  EXPECT_EQ(other["data"]["allowedOrigins"], json({builtIn})) << "an extension cannot add itself";
}

TEST_F(SelfUpdate, EachFailureLeavesTheInstallationAsItWas) {
  const auto good = executableBytes("good");
  const std::string big(64u << 20, 'x');
  struct row {
    const char* name;
    std::function<void()> prepare;
    json payload;
    std::string code;
    std::string message;
  };
  std::string exactly64 = executableBytes("");
  exactly64.resize(64u << 20, 'e');
  const row rows[] = {
      {"a digest in upper case", [] {}, {{"version", "1"}, {"sha256", std::string(64, 'A')}, {"payloadUrl", url_}},
       "codex_self_update_invalid_request", "连接器更新信息不合法。"},
      {"a blank version", [] {}, {{"version", "  "}, {"sha256", std::string(64, 'a')}, {"payloadUrl", url_}},
       "codex_self_update_invalid_request", "连接器更新信息不合法。"},
      {"a version of 65 bytes", [] {},
       {{"version", std::string(65, '1')}, {"sha256", std::string(64, 'a')}, {"payloadUrl", url_}},
       "codex_self_update_invalid_request", "连接器更新信息不合法。"},
      {"a URL with a query", [] {}, {{"version", "1"}, {"sha256", std::string(64, 'a')}, {"payloadUrl", url_ + "?x"}},
       "codex_self_update_invalid_request", "连接器更新信息不合法。"},
      {"a redirect, even to the same place", [&] { serve("redirect", url_); }, payloadFor(good),
       "codex_self_update_download_failed", "连接器更新下载失败。"},
      {"a status other than 200", [&] { serve("status", "503"); }, payloadFor(good), "codex_self_update_download_failed",
       "连接器更新下载失败。"},
      {"one byte over 64 MiB", [&] { serve("payload", big + "x"); }, payloadFor(big + "x"),
       "codex_self_update_download_failed", "连接器更新下载失败或文件过大。"},
      {"one byte over 64 MiB, no length declared",
       [&] {
         serve("payload", big + "x");
         serve("unsized", "");
       },
       payloadFor(big + "x"), "codex_self_update_download_failed", "连接器更新下载失败或文件过大。"},
      {"another digest", [&] { serve("payload", good); }, payloadFor(good + "!"), "codex_self_update_checksum_mismatch",
       "连接器更新校验失败。"},
      {"a zip archive", [&] { serve("payload", "PK\x03\x04"); }, payloadFor("PK\x03\x04"),
       "codex_self_update_invalid_payload", ""},
      {"one byte", [&] { serve("payload", "M"); }, payloadFor("M"), "codex_self_update_invalid_payload", ""},
  };
  const auto before = installed();
  const auto manifest = platform::readFile(manifestPath());
  for (const auto& r : rows) {
    clearPayload();
    r.prepare();
    const auto reply = update(r.payload);
    EXPECT_EQ(reply["errorCode"], r.code) << r.name;
    if (!r.message.empty()) {
      EXPECT_EQ(reply["error"], r.message) << r.name;
    }
    EXPECT_EQ(installed(), before) << r.name;
    EXPECT_EQ(platform::readFile(manifestPath()).value_or(""), manifest.value_or("-")) << r.name;
  }

  // The largest payload passes.
  clearPayload();
  serve("payload", exactly64);
  EXPECT_EQ(update(payloadFor(exactly64))["type"], "result");
}

// The test proxy of server.py asks for Basic credentials; the password has
// every character that must be escaped in a URL's user information.
TEST_F(SelfUpdate, ThroughAProxyThatAsksForCredentials) {
  const char* proxyLog = std::getenv("ZCB_PROXY_LOG");
  const char* serverLog = std::getenv("ZCB_HTTPS_LOG");
  ASSERT_TRUE(proxyLog != nullptr && serverLog != nullptr) << "run these tests through tests/https/run-in-namespace";
  const auto bytes = executableBytes("through the proxy");
  serve("payload", bytes);
  const std::string credentials = "zcb-user:p%40ss%3Aw%2Frd%25";
  // Not 127.0.0.1, the proxy's own address: Wine's WinHTTP then speaks to the
  // proxy as if it were the server.
  auto payload = payloadFor(bytes);
  payload["payloadUrl"] = "http://localhost/v1/codex-bridge/payload/" + std::string(platform::operatingSystem);
  struct row {
    std::string proxy;
    std::string outcome;      // the reply's type, or its error code
    std::string lastAtProxy;  // the proxy's verdict on the last request it saw; empty when never asked
  };
  const row rows[] = {
      {"http://" + credentials + "@127.0.0.1:3128", "result", "right"},
      {"http://zcb-user:wrong@127.0.0.1:3128", "codex_self_update_download_failed", "wrong"},
      {"http://127.0.0.1:3128", "codex_self_update_download_failed", "none"},
      {"ftp://" + credentials + "@127.0.0.1:3128", "codex_self_update_download_failed", ""},
  };
  for (const auto& r : rows) {
    std::ofstream(proxyLog, std::ios::trunc);
    std::ofstream(serverLog, std::ios::trunc);
    auto env = environment();
    // One name in either letter case; libcurl reads only the lower-case one for http.
    env.insert(env.end(), {"http_proxy=" + r.proxy, "no_proxy=", "all_proxy="});
    json request = {{"requestId", "u"}, {"operation", "self-update"}, {"payload", payload}};
    const auto run = serveRequest(request, env);
    ASSERT_FALSE(run.replies.empty()) << r.proxy;
    const auto& reply = run.replies.back();
    EXPECT_EQ(reply["type"] == "error" ? reply["errorCode"] : reply["type"], r.outcome) << r.proxy << reply.dump();

    std::vector<json> asked;
    std::ifstream proxied(proxyLog);
    for (std::string line; std::getline(proxied, line);) asked.push_back(json::parse(line));
    EXPECT_EQ(asked.empty() ? "" : asked.back()["credentials"].get<std::string>(), r.lastAtProxy) << r.proxy;
    for (const auto& seen : asked) {
      auto target = seen["target"].get<std::string>();
      if (const auto port = target.find(":80/"); port != std::string::npos) target.erase(port, 3);  // WinHTTP's form
      EXPECT_EQ(target, payload["payloadUrl"]) << r.proxy;
    }
    // What reached the update route came through the proxy, without the proxy's credentials.
    std::ifstream served(serverLog);
    std::size_t arrived = 0;
    for (std::string line; std::getline(served, line); ++arrived) {
      EXPECT_FALSE(json::parse(line)["headers"].contains("Proxy-Authorization")) << line;
    }
    EXPECT_EQ(arrived, r.outcome == "result" ? 1u : 0u) << r.proxy;
  }
}

// ---- The Windows proxy settings ----
// With no proxy variable the host takes the current user's Windows settings
// as WinHTTP reads them; a variable still wins. The proxy on :3130 asks for
// no credentials, as a proxy of the settings must not.
class SelfUpdateThroughTheWindowsProxySettings : public SelfUpdate {
 protected:
  void SetUp() override {
    SelfUpdate::SetUp();
    if (platform::operatingSystem != "windows") GTEST_SKIP() << "only Windows has proxy settings";
    proxyLog_ = std::getenv("ZCB_PROXY_LOG") != nullptr ? std::getenv("ZCB_PROXY_LOG") : "";
    ASSERT_FALSE(proxyLog_.empty()) << "run these tests through tests/https/run-in-namespace";
  }

  std::string proxyLog_;
};

TEST_F(SelfUpdateThroughTheWindowsProxySettings, TheFixedProxyTheScriptOrDetectionAndAVariableBeforeThem) {
  const auto bytes = executableBytes("through the settings");
  serve("payload", bytes);
  // Not 127.0.0.1, the proxies' own address (see above).
  auto payload = payloadFor(bytes);
  const std::string url = "http://localhost/v1/codex-bridge/payload/windows";
  payload["payloadUrl"] = url;
  const std::string viaOpenProxy = "3130 GET http://localhost:80/v1/codex-bridge/payload/windows none";
  const std::string viaProxyWithCredentials = "3128 GET http://localhost:80/v1/codex-bridge/payload/windows";
  // Each host is a new process, so one script address serves every row.
  const std::string script = "http://127.0.0.1/pac?result=PROXY%20127.0.0.1%3A3130";
  const std::string direct = "http://127.0.0.1/pac?result=DIRECT";
  using windows = windowsProxySettings;
  struct row {
    const char* name;
    windowsProxySettings settings;
    std::string variable;  // HTTP_PROXY, set besides the settings
    std::string outcome;   // the reply's type, or its error code
    std::string proxied;  // the last request the proxies saw; empty: the download went direct
  };
  const row rows[] = {
      {"a fixed proxy", windows::fixed("127.0.0.1:3130"), "", "result", viaOpenProxy},
      {"a host in the bypass list", windows::fixed("127.0.0.1:3130", "<local>"), "", "result", ""},
      {"a script naming the proxy", windows::script(script), "", "result", viaOpenProxy},
      {"a script answering DIRECT", windows::script(direct, "127.0.0.1:3130"), "", "result", ""},
      {"detection, which finds nothing", windows::detection(), "", "result", ""},
      {"a variable before the settings", windows::fixed("127.0.0.1:3130"),
       "http://zcb-user:p%40ss%3Aw%2Frd%25@127.0.0.1:3128", "result", viaProxyWithCredentials + " right"},
      {"a proxy that asks for credentials", windows::fixed("127.0.0.1:3128"), "", "codex_self_update_download_failed",
       viaProxyWithCredentials + " none"},
      {"a proxy that is not there", windows::fixed("127.0.0.1:9"), "", "codex_self_update_download_failed", ""},
  };
  for (const auto& r : rows) {
    const scopedProxySettings settings(r.settings);
    ASSERT_TRUE(settings.written()) << r.name;
    std::ofstream(proxyLog_, std::ios::trunc);
    auto env = environment();
    env.insert(env.end(), {"HTTPS_PROXY=", "NO_PROXY=", "HTTP_PROXY=" + r.variable});
    const auto run = serveRequest({{"requestId", "u"}, {"operation", "self-update"}, {"payload", payload}}, env);
    ASSERT_FALSE(run.replies.empty()) << r.name;
    const auto& reply = run.replies.back();
    EXPECT_EQ(reply["type"] == "error" ? reply["errorCode"] : reply["type"], r.outcome) << r.name << reply.dump();
    const auto asked = proxyLogLines(proxyLog_);
    EXPECT_EQ(asked.empty() ? "" : asked.back(), r.proxied) << r.name;
    for (const auto& line : asked) EXPECT_EQ(line.substr(0, 5), r.proxied.substr(0, 5)) << r.name;
  }
}

TEST_F(SelfUpdate, NeedsAnInstalledManifestOfThisHost) {
  const auto bytes = executableBytes("b");
  serve("payload", bytes);
  for (const json& manifest : {json{{"name", "other"}}, json::array()}) {
    writeManifest(manifest);
    EXPECT_EQ(update(payloadFor(bytes))["error"], "现有本机连接清单无法读取。") << manifest.dump();
  }
  fs::remove(manifestPath());
  EXPECT_EQ(update(payloadFor(bytes))["error"], "现有本机连接清单无法读取。");
  EXPECT_EQ(installed(), std::vector<std::string>{}) << "nothing downloaded";
}

TEST_F(SelfUpdate, AFinalFileWithOtherContentIsLeftAndNothingSwitches) {
  const auto bytes = executableBytes("b");
  serve("payload", bytes);
  const auto finalName = update::installedExecutableName(digestOf(bytes));
  ASSERT_TRUE(platform::writeOwnerOnlyFile(installDir() / finalName, "tampered"));
  const auto manifest = platform::readFile(manifestPath());
  const auto reply = update(payloadFor(bytes));
  EXPECT_EQ(reply["error"], "已安装连接器校验失败。");
  EXPECT_EQ(platform::readFile(installDir() / finalName).value_or(""), "tampered");
  EXPECT_EQ(platform::readFile(manifestPath()).value_or(""), manifest.value_or("-"));
}

TEST_F(SelfUpdate, ACancelDuringTheBodyIsAFailedCopy) {
  const auto bytes = executableBytes("partial");
  serve("payload", bytes);
  serve("stall", "");
  hostRun host(environment());
  host.write(requestFrame({{"requestId", "u"}, {"operation", "self-update"}, {"payload", payloadFor(bytes)}}));
  ASSERT_EQ(host.readReply().value_or(json())["stage"], "bridge-started");
  std::this_thread::sleep_for(300ms);  // the head and the first bytes have come by now
  const auto cancelled = std::chrono::steady_clock::now();
  host.closeInput();
  const auto reply = host.readReply().value_or(json());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  EXPECT_EQ(reply["errorCode"], "codex_self_update_download_failed");
  EXPECT_EQ(reply["error"], "连接器更新下载失败或文件过大。");
  EXPECT_EQ(host.exitCode(), 0);
  EXPECT_EQ(installed(), std::vector<std::string>{std::string(zcb::hostManifestFile)});
}

TEST_F(SelfUpdate, RemovesOlderBuildsButNotTheRunningOneNorOtherNames) {
  const auto suffix = std::string(platform::operatingSystem == "windows" ? ".exe" : "");
  const auto older = "zarvelo_codex_bridge-" + std::string(16, '1') + suffix;
  const auto running = "zarvelo_codex_bridge-" + std::string(16, '2') + suffix;
  const auto unrelated = "zarvelo_codex_bridge-" + std::string(16, '3') + ".bak";
  const auto folder = "zarvelo_codex_bridge-" + std::string(16, '4') + suffix;
  ASSERT_TRUE(platform::writeOwnerOnlyFile(installDir() / older, "old"));
  ASSERT_TRUE(platform::writeOwnerOnlyFile(installDir() / unrelated, "keep"));
  fs::create_directory(installDir() / folder);
  fs::copy_file(platform::pathFromUTF8(siblingProgram("zarvelo_codex_bridge")), installDir() / running);
  fs::permissions(installDir() / running, fs::perms::owner_all);

  const auto bytes = executableBytes("new");
  serve("payload", bytes);
  const auto reply = update(payloadFor(bytes), json::object(), platform::pathToUTF8(installDir() / running));
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  auto expected = std::vector<std::string>{std::string(zcb::hostManifestFile), running, unrelated, folder,
                                           update::installedExecutableName(digestOf(bytes))};
  std::ranges::sort(expected);
  EXPECT_EQ(installed(), expected);
}

// Whatever the umask, no one but the owner may change the executable the
// browser starts, the manifest that names it, or the folders they are in.
TEST_F(SelfUpdate, NoOneElseCanChangeWhatTheBrowserStarts) {
  const auto apps = root() / "apps";
  const auto install = apps / "zcb";  // neither exists yet
  overrides_ = {"ZARVELO_CODEX_INSTALL_ROOT=" + platform::pathToUTF8(install),
                "ZARVELO_CODEX_HOST_MANIFEST_PATH=" + platform::pathToUTF8(manifestPath())};
  const auto bytes = executableBytes("modes");
  serve("payload", bytes);
  const auto executable = install / update::installedExecutableName(digestOf(bytes));
  using enum fs::perms;
  const auto updateUnderUmask = [&] {
#ifndef _WIN32
    const auto old = ::umask(0002);
#endif
    const auto reply = update(payloadFor(bytes));
#ifndef _WIN32
    ::umask(old);
#endif
    return reply;
  };
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & all; };
  const auto readableByAll = owner_all | group_read | group_exec | others_read | others_exec;

  const auto reply = updateUnderUmask();
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  EXPECT_EQ(platform::readFile(executable).value_or(""), bytes);
  if (platform::operatingSystem != "windows") {
    for (const auto& made : {apps, install, executable}) EXPECT_EQ(mode(made), readableByAll) << made;
    EXPECT_EQ(mode(manifestPath()), owner_read | owner_write);
  }

  // The same build found open to changes is closed again before it is used.
  fs::permissions(executable, all);
  EXPECT_EQ(updateUnderUmask()["type"], "result");
  if (platform::operatingSystem != "windows") {
    EXPECT_EQ(mode(executable), readableByAll);
  }
}

// A host killed during the download cannot remove its temporary file: the
// next update does, but never the file of a host still downloading.
TEST_F(SelfUpdate, TheNextUpdateRemovesWhatAKilledOneLeftBehind) {
  const auto bytes = executableBytes("stalled");
  serve("payload", bytes);
  serve("stall", "");
  std::string killedFile;
  std::string downloadingFile;
  auto killed = startStalledUpdate(bytes, killedFile);
  auto downloading = startStalledUpdate(bytes, downloadingFile);
  ASSERT_FALSE(killedFile.empty() || downloadingFile.empty());
  killed->killOutright();
  (void)killed->readAll();
  (void)killed->exitCode();
  EXPECT_TRUE(fs::exists(installDir() / killedFile)) << "a killed host cleans up nothing";

  fs::remove(payloadDir() / "stall");
  const auto reply = update(payloadFor(bytes));
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{downloadingFile});

  downloading->killOutright();
  (void)downloading->readAll();
  (void)downloading->exitCode();
  EXPECT_EQ(update(payloadFor(bytes))["type"], "result");
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

// The running build is told by what it is, not by the path that led to it:
// an install directory reached through a link (Linux), or the build started
// through a hard link outside it.
TEST_F(SelfUpdate, TheRunningBuildStaysWhateverPathLedToIt) {
  const auto suffix = std::string(platform::operatingSystem == "windows" ? ".exe" : "");
  const auto running = "zarvelo_codex_bridge-" + std::string(16, '2') + suffix;
  const auto older = "zarvelo_codex_bridge-" + std::string(16, '1') + suffix;
  struct way {
    const char* name;
    fs::path installRoot;  // as the environment names it
    fs::path started;      // the path the host is started by
  };
  std::vector<way> ways = {{"a hard link outside the install directory", installDir(), root() / "elsewhere" / running}};
  if (platform::operatingSystem != "windows") {
    ways.push_back({"an install directory reached through a link", root() / "linked-install", installDir() / running});
    fs::create_directory_symlink(installDir(), root() / "linked-install");
  }
  fs::create_directory(root() / "elsewhere");
  const auto bytes = executableBytes("next");
  serve("payload", bytes);
  for (const auto& w : ways) {
    for (const auto& name : {running, older}) fs::remove(installDir() / name);
    fs::remove(root() / "elsewhere" / running);
    fs::copy_file(platform::pathFromUTF8(siblingProgram("zarvelo_codex_bridge")), installDir() / running);
    fs::permissions(installDir() / running, fs::perms::owner_all);
    fs::create_hard_link(installDir() / running, root() / "elsewhere" / running);
    ASSERT_TRUE(platform::writeOwnerOnlyFile(installDir() / older, "old"));
    overrides_ = {"ZARVELO_CODEX_INSTALL_ROOT=" + platform::pathToUTF8(w.installRoot)};

    const auto reply = update(payloadFor(bytes), json::object(), platform::pathToUTF8(w.started));
    ASSERT_EQ(reply["type"], "result") << w.name << ": " << reply.dump();
    EXPECT_TRUE(fs::exists(installDir() / running)) << w.name;
    EXPECT_FALSE(fs::exists(installDir() / older)) << w.name;
  }
}

// The installer's entry in Windows' list of installed apps follows the build
// that updates switch to; without an entry, none is made.
TEST_F(SelfUpdate, TheInstalledAppsEntryShowsTheVersionSwitchedTo) {
  if (platform::operatingSystem != "windows") GTEST_SKIP() << "only Windows lists installed apps";
  const std::string entry(update::installedAppsEntry);
  const auto shown = [&](std::string_view name) {
    return platform::readUserRegistryString(entry, name).value_or(std::optional<std::string>("(unreadable)"));
  };
  if (shown("") != std::nullopt || shown("DisplayVersion") != std::nullopt) {
    GTEST_SKIP() << "an installed bridge's entry is left alone";
  }
  struct removeEntry {
    std::string key;
    ~removeEntry() { (void)platform::deleteUserRegistryKey(key, "Software\\Microsoft\\Windows\\CurrentVersion"); }
  } cleanup{entry};

  const auto bytes = executableBytes("listed");
  serve("payload", bytes);
  ASSERT_EQ(update(payloadFor(bytes))["type"], "result");
  EXPECT_EQ(shown(""), std::nullopt) << "no entry is made";
  EXPECT_EQ(shown("DisplayVersion"), std::nullopt);

  ASSERT_TRUE(platform::writeUserRegistryDefault(entry, ""));
  ASSERT_TRUE(platform::updateUserRegistryString(entry, "DisplayVersion", "1.5.0").value_or(false));
  ASSERT_TRUE(platform::updateUserRegistryString(entry, "DisplayName", "Zarvelo Codex bridge").value_or(false));
  auto failing = payloadFor(bytes);
  failing["sha256"] = digestOf("another build");
  failing["version"] = "3.0.0";
  EXPECT_EQ(update(failing)["errorCode"], "codex_self_update_checksum_mismatch");
  EXPECT_EQ(shown("DisplayVersion"), "1.5.0") << "a failed update shows nothing new";

  ASSERT_EQ(update(payloadFor(bytes))["type"], "result");
  EXPECT_EQ(shown("DisplayVersion"), "2.0.0");
  EXPECT_EQ(shown("DisplayName"), "Zarvelo Codex bridge");
}

// On Linux the hash comes from libcrypto, loaded when an update starts. An
// update that cannot be verified is reported as such, not as a directory
// that cannot be written. (An unloadable library found first on the search
// path stands in for a missing one, which a test cannot remove.)
TEST_F(SelfUpdate, WithoutAHashTheUpdateCannotBeVerified) {
  if (platform::operatingSystem == "windows") GTEST_SKIP() << "the hash is the system's own";
  fs::create_directory(root() / "libs");
  ASSERT_TRUE(platform::writeOwnerOnlyFile(root() / "libs" / "libcrypto.so.3", ""));
  overrides_ = {"LD_LIBRARY_PATH=" + platform::pathToUTF8(root() / "libs")};
  const auto bytes = executableBytes("unverified");
  serve("payload", bytes);
  const auto manifest = platform::readFile(manifestPath());
  const auto reply = update(payloadFor(bytes));
  EXPECT_EQ(reply["errorCode"], "codex_self_update_checksum_mismatch") << reply.dump();
  EXPECT_EQ(reply["error"], "连接器更新校验失败。");
  EXPECT_EQ(installed(), std::vector<std::string>{std::string(zcb::hostManifestFile)});
  EXPECT_EQ(platform::readFile(manifestPath()).value_or(""), manifest.value_or("-"));
}

// ---- A new build must start here, and a scanner's moment on fresh files

// The next line `program` writes, without its line feed; empty at the end.
std::string readLine(platform::Process& program) {
  std::string line;
  char c = 0;
  while (platform::readFull(program.outputStream(), std::span(&c, 1)).value_or(0) == 1 && c != '\n') line += c;
  return line;
}

// Before the manifest names it, the new build is run as a browser would run
// it with nothing to say. One that does not exit 0 quietly is never
// switched to: the manifest stays and the build placed for it goes.
TEST_F(SelfUpdate, ANewBuildThatDoesNotStartIsNeverSwitchedTo) {
  const std::string signature = platform::operatingSystem == "windows" ? "MZ" : "\x7F" "ELF";
  struct row {
    const char* name;
    std::string bytes;
  };
  const row rows[] = {
      {"a build that exits 1", testChildWithSteps({"exit", "1"})},
      {"a build that prints", testChildWithSteps({"out", "hello"})},
      {"a build that cannot start", signature + std::string(8192, '\x01')},
  };
  const auto before = installed();
  const auto manifest = platform::readFile(manifestPath());
  for (const auto& r : rows) {
    clearPayload();
    serve("payload", r.bytes);
    const auto reply = update(payloadFor(r.bytes));
    EXPECT_EQ(reply["errorCode"], "codex_self_update_install_failed") << r.name << reply.dump();
    EXPECT_EQ(reply["error"], "新版连接器无法在本机启动，已保留当前版本。") << r.name;
    EXPECT_EQ(installed(), before) << r.name;
    EXPECT_EQ(platform::readFile(manifestPath()).value_or(""), manifest.value_or("-")) << r.name;
  }
}

// A build that hangs is stopped with everything it started when the request
// is cancelled (its helper marks a file while it lives); the cancel is told as
// a cancelled download is, and nothing switches.
TEST_F(SelfUpdate, ACancelDuringTheStartOfTheNewBuildStopsItAndSwitchesNothing) {
  const auto marks = root() / "marks";
  const auto bytes = testChildWithSteps({"marker", platform::pathToUTF8(marks), "60000", "sleep", "60000"});
  serve("payload", bytes);
  const auto manifest = platform::readFile(manifestPath());
  hostRun host(environment());
  host.write(requestFrame({{"requestId", "u"}, {"operation", "self-update"}, {"payload", payloadFor(bytes)}}));
  ASSERT_EQ(host.readReply().value_or(json())["stage"], "bridge-started");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(marks) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(marks)) << "the new build never ran";
  const auto cancelled = std::chrono::steady_clock::now();
  host.closeInput();
  const auto reply = host.readReply().value_or(json());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  EXPECT_EQ(reply["errorCode"], "codex_self_update_download_failed") << reply.dump();
  EXPECT_EQ(reply["error"], "连接器更新下载失败。");
  EXPECT_EQ(host.exitCode(), 0);
  EXPECT_EQ(installed(), std::vector<std::string>{std::string(zcb::hostManifestFile)});
  EXPECT_EQ(platform::readFile(manifestPath()).value_or(""), manifest.value_or("-"));
  std::this_thread::sleep_for(100ms);
  const auto settled = platform::readFile(marks).value_or("").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(platform::readFile(marks).value_or("").size(), settled) << "the new build's helper outlived the check";
}

// The built host itself passes; a build already installed has started before
// and is not run again (this one leaves a byte in a file at each run).
TEST_F(SelfUpdate, ARealBuildStartsAndAnInstalledOneIsNotRunAgain) {
  const auto host = platform::readFile(platform::pathFromUTF8(siblingProgram("zarvelo_codex_bridge")));
  ASSERT_TRUE(host);
  serve("payload", *host);
  const auto reply = update(payloadFor(*host));
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  EXPECT_EQ(json::parse(platform::readFile(manifestPath()).value_or("{}"))["path"], reply["data"]["path"]);

  const auto runs = root() / "runs";
  const auto counting = testChildWithSteps({"mark", platform::pathToUTF8(runs), "1"});
  clearPayload();
  serve("payload", counting);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(update(payloadFor(counting))["type"], "result") << attempt;
    EXPECT_EQ(platform::readFile(runs).value_or(""), ".") << attempt;
  }

  // A build an update placed and was killed checking: found there but named
  // by no manifest, it has never passed, and is checked again.
  const auto failing = testChildWithSteps({"exit", "1"});
  const auto left =
      installDir() / platform::pathFromUTF8(update::installedExecutableName(payloadFor(failing)["sha256"].get<std::string>()));
  ASSERT_TRUE(platform::writeOwnerOnlyFile(left, failing).has_value());
  fs::permissions(left, fs::perms::owner_all);
  clearPayload();
  serve("payload", failing);
  const auto manifest = platform::readFile(manifestPath());
  EXPECT_EQ(update(payloadFor(failing))["errorCode"], "codex_self_update_install_failed");
  EXPECT_EQ(platform::readFile(manifestPath()).value_or(""), manifest.value_or("-"));
}

// A virus scanner opens each new file for a moment, which on Windows makes a
// rename or replace of it fail meanwhile. The scanner here holds each file
// in the install directory, the manifest first: a hold of 2 s is waited out;
// one of 30 s is given up after about 10 s with the error of a manifest that
// cannot be switched, and nothing of the update stays. Elsewhere a rename
// waits for nothing.
TEST_F(SelfUpdate, AScannersMomentIsWaitedOut) {
  const bool windows = platform::operatingSystem == "windows";
  struct row {
    std::chrono::milliseconds hold;
    bool switches;
    std::chrono::seconds atLeast, below;
  };
  const row rows[] = {
      {2s, true, windows ? 1s : 0s, windows ? 9s : 5s},
      {30s, !windows, windows ? 10s : 0s, windows ? 20s : 5s},
  };
  const auto original = platform::readFile(manifestPath());
  ASSERT_TRUE(original);
  for (const auto& r : rows) {
    const auto label = std::to_string(r.hold.count()) + " ms";
    ASSERT_TRUE(platform::writeOwnerOnlyFile(manifestPath(), *original));
    const auto before = installed();
    const auto bytes = executableBytes(label);
    clearPayload();
    serve("payload", bytes);
    auto scanner = platform::Process::start({
        .program = siblingProgram("test_child"),
        .arguments = {"scan", platform::pathToUTF8(installDir()), std::to_string(r.hold.count())},
        .environment = platform::environmentList(),
        .standardInput = platform::InputSource::empty(),
        .standardOutput = platform::OutputSink::stream(),
        .standardError = platform::OutputSink::discard(),
    });
    ASSERT_TRUE(scanner);
    std::vector<std::string> said;
    while (said.empty() || (said.back() != "watching" && !said.back().empty())) said.push_back(readLine(*scanner));
    ASSERT_NE(std::ranges::find(said, "held " + std::string(zcb::hostManifestFile)), said.end()) << label;

    const auto started = std::chrono::steady_clock::now();
    const auto reply = update(payloadFor(bytes));
    const auto took = std::chrono::steady_clock::now() - started;
    scanner->stop();
    const auto finalName = update::installedExecutableName(digestOf(bytes));
    EXPECT_GE(took, r.atLeast) << label;
    EXPECT_LT(took, r.below) << label;
    if (r.switches) {
      EXPECT_EQ(reply["type"], "result") << label << reply.dump();
      EXPECT_EQ(installed(), (std::vector<std::string>{std::string(zcb::hostManifestFile), finalName})) << label;
      EXPECT_NE(platform::readFile(manifestPath()).value_or(""), *original) << label;
    } else {
      EXPECT_EQ(reply["error"], "本机连接清单无法切换。") << label << reply.dump();
      EXPECT_EQ(installed(), before) << label << ": the placed build and the temporary files are gone";
      EXPECT_EQ(platform::readFile(manifestPath()).value_or(""), *original) << label;
    }
  }
}

}  // namespace
}  // namespace zcb::testing
