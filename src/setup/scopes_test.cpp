// The setup tool for one user and for all users, as its commands see the
// machine: a scratch folder stands for the system's root (Linux), a table
// stands for the browsers' policies, and the real host answers doctor's
// "status". On Windows the registry is the real one (the tests take turns
// with the other setup tests there) and %ProgramFiles% a scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "setup/policies.h"
#include "setup/setup.h"
#include "support/programs.h"
#include "support/world.h"

namespace zcb::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view host = "com.zarvelo.codex_bridge";
constexpr std::string_view hostFile = "com.zarvelo.codex_bridge.json";

class tablePolicies final : public policySource {
 public:
  std::map<std::string, hostPolicies, std::less<>> table;
  [[nodiscard]] Result<hostPolicies> read(const browser& b) const override {
    const auto found = table.find(b.id);
    return found == table.end() ? hostPolicies{} : found->second;
  }
};

policy<std::vector<std::string>> list(std::vector<std::string> entries) { return {std::move(entries), "test"}; }

class SetupScopes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-setup-scopes-");
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
    fs::create_directories(home());
    fs::create_directories(root());
    const auto profile = platform::pathToUTF8(home());
    world_ = testing::worldWith({
        {"HOME", platform::windowsBuild ? "" : profile},
        {"USERPROFILE", platform::windowsBuild ? profile : ""},
        {"ProgramFiles", platform::windowsBuild ? platform::pathToUTF8(root() / "Program Files") : ""},
        {"LOCALAPPDATA", ""},
        {"XDG_CONFIG_HOME", ""},
        {"ZARVELO_CODEX_INSTALL_ROOT", ""},
        {"ZARVELO_CODEX_HOST_MANIFEST_PATH", ""},
        {"ZARVELO_CODEX_BIN", testing::siblingProgram("fake_codex")},
    });
  }
  void TearDown() override {
    // The keys live in the real registry, not in the scratch folders.
    if (platform::windowsBuild) {
      (void)run("uninstall", {});
      (void)run("uninstall", {"--all-users"});
    }
  }

  [[nodiscard]] fs::path home() const { return dir_->path() / "home"; }
  [[nodiscard]] fs::path root() const { return dir_->path() / "root"; }
  [[nodiscard]] fs::path config() const { return home() / ".config"; }
  [[nodiscard]] fs::path allUsersDir() const {
    return platform::windowsBuild ? root() / "Program Files" / "Zarvelo" / "CodexBridge"
                                  : root() / "usr" / "local" / "lib" / "zarvelo-codex-bridge";
  }

  // The command's exit status; every line it says is in out_.
  int run(std::string_view command, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), std::string(command));
    if (command == "install") {
      arguments.push_back("--host");
      arguments.push_back(testing::siblingProgram("zarvelo_codex_bridge"));
    }
    const auto parsed = parseArguments(arguments);
    if (!parsed) {
      out_ = parsed.error();
      return 2;
    }
    out_.clear();
    const printer say = [this](std::string_view line) { out_ += std::string(line) + "\n"; };
    const machine m{root(), policies_};
    switch (parsed->what) {
      case command::install: return install(*parsed, world_, m, say);
      case command::uninstall: return uninstall(*parsed, world_, m, say);
      case command::doctor: return doctor(*parsed, world_, m, say);
      case command::help: break;
    }
    return -1;
  }

  [[nodiscard]] bool says(std::string_view text) const { return out_.find(text) != std::string::npos; }

  // Every entry below `top`, relative, with a slash after folders.
  static std::set<std::string> entries(const fs::path& top) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      found.insert(entry.path().lexically_relative(top).generic_string() + (entry.is_directory() ? "/" : ""));
    }
    return found;
  }

  std::optional<platform::TempDirectory> dir_;
  world world_;
  tablePolicies policies_;
  std::string out_;
};

TEST(SetupPolicies, DecideWhetherABrowserStartsTheHost) {
  struct verdict {
    std::string name;
    hostPolicies policies;
    bool userLevelStops;
    std::string blockedBy;  // what the blocklist stop names; empty: none
  };
  const std::string ours(host);
  const std::vector<verdict> cases = {
      {"no policy", {}, false, ""},
      {"user-level hosts allowed", {.userLevelHosts = policy<bool>{true, "test"}}, false, ""},
      {"user-level hosts refused", {.userLevelHosts = policy<bool>{false, "test"}}, true, ""},
      {"every host blocked", {.blocklist = list({"*"})}, false, "\"*\""},
      {"this host blocked", {.blocklist = list({"com.example.other", ours})}, false, "\"" + ours + "\""},
      {"another host blocked", {.blocklist = list({"com.example.other"})}, false, ""},
      {"every host blocked, this one allowed", {.blocklist = list({"*"}), .allowlist = list({ours})}, false, ""},
      {"this host blocked and allowed", {.blocklist = list({ours}), .allowlist = list({ours})}, false, ""},
      {"every host blocked, another allowed", {.blocklist = list({"*"}), .allowlist = list({"com.example.other"})},
       false, "\"*\""},
      {"names differ in case", {.blocklist = list({"COM.ZARVELO.CODEX_BRIDGE"})}, false, ""},
  };
  for (const auto& c : cases) {
    const auto userLevel = userLevelHostsStop(c.policies);
    EXPECT_EQ(userLevel.has_value(), c.userLevelStops) << c.name;
    if (userLevel) {
      EXPECT_NE(userLevel->what.find("NativeMessagingUserLevelHosts is false (test)"), std::string::npos) << c.name;
      EXPECT_NE(userLevel->fix.find("install for all users"), std::string::npos) << c.name;
    }
    const auto blocked = blocklistStop(c.policies);
    EXPECT_EQ(blocked.has_value(), !c.blockedBy.empty()) << c.name;
    if (blocked) {
      EXPECT_NE(blocked->what.find("NativeMessagingBlocklist holds " + c.blockedBy + " (test)"), std::string::npos)
          << c.name << ": " << blocked->what;
      EXPECT_EQ(blocked->fix, "ask the administrator to add " + ours + " to NativeMessagingAllowlist") << c.name;
    }
  }
}

// Later files win, as the browser reads them; hidden, broken and mistyped
// ones count for nothing.
TEST_F(SetupScopes, ReadsTheManagedPolicyFilesInTheirOrder) {
  if (platform::windowsBuild) GTEST_SKIP() << "Windows keeps policies in the registry";
  const auto managed = root() / "etc" / "chromium" / "policies" / "managed";
  fs::create_directories(managed);
  const std::string ours(host);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"10-first.json", R"({"NativeMessagingUserLevelHosts": true, "NativeMessagingBlocklist": ["*"]})"},
      {"20-second.json", R"({"NativeMessagingUserLevelHosts": false, "HomepageLocation": "https://example.test/"})"},
      {".hidden.json", R"({"NativeMessagingAllowlist": ["com.example.hidden"]})"},
      {"30-broken.json", "{not json"},
      {"40-types.json", R"({"NativeMessagingUserLevelHosts": "yes", "NativeMessagingAllowlist": [")" + ours + R"(", 7]})"},
  };
  for (const auto& [name, content] : files) ASSERT_TRUE(platform::writeOwnerOnlyFile(managed / name, content));
  fs::create_directories(managed / "99-a-folder.json");
  const auto reader = systemPolicies(root());
  const auto chromium = reader->read(*findBrowser("chromium"));
  ASSERT_TRUE(chromium.has_value()) << chromium.error().text();
  ASSERT_TRUE(chromium->userLevelHosts);
  EXPECT_FALSE(chromium->userLevelHosts->value);
  EXPECT_EQ(chromium->userLevelHosts->from, platform::pathToUTF8(managed / "20-second.json"));
  ASSERT_TRUE(chromium->blocklist);
  EXPECT_EQ(chromium->blocklist->value, std::vector<std::string>{"*"});
  ASSERT_TRUE(chromium->allowlist);
  EXPECT_EQ(chromium->allowlist->value, std::vector<std::string>{ours});
  EXPECT_EQ(chromium->allowlist->from, platform::pathToUTF8(managed / "40-types.json"));

  // Brave's are its own; Vivaldi's are not known.
  for (const auto* id : {"brave", "vivaldi"}) {
    const auto other = reader->read(*findBrowser(id));
    ASSERT_TRUE(other.has_value()) << id;
    EXPECT_FALSE(other->userLevelHosts || other->blocklist || other->allowlist) << id;
  }
  ASSERT_TRUE(platform::writeOwnerOnlyFile(managed / "50-huge.json", std::string((1 << 20) + 1, ' ')));
  const auto huge = reader->read(*findBrowser("chromium"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().text().find("over 1 MiB"), std::string::npos);
}

// What install and doctor say, per user, under each policy, with the same
// words and the same remedy.
TEST_F(SetupScopes, InstallAndDoctorNameThePolicyThatStopsTheHost) {
  fs::create_directories(config() / "chromium");
  struct stop {
    std::string name;
    hostPolicies policies;
    std::string says;  // empty: nothing stops the host
    std::string fix;
  };
  const std::string ours(host);
  const std::vector<stop> cases = {
      {"none", {}, "", ""},
      {"user-level hosts allowed", {.userLevelHosts = policy<bool>{true, "test"}}, "", ""},
      {"user-level hosts refused", {.userLevelHosts = policy<bool>{false, "the test's policy"}},
       "Chromium: the policy NativeMessagingUserLevelHosts is false (the test's policy): the browser starts only hosts "
       "registered for all users",
       "install for all users: "},
      {"every host blocked", {.blocklist = list({"*"})},
       "Chromium: the policy NativeMessagingBlocklist holds \"*\" (test) and NativeMessagingAllowlist does not name " +
           ours,
       "ask the administrator to add " + ours + " to NativeMessagingAllowlist"},
      {"blocked but allowed", {.blocklist = list({"*"}), .allowlist = list({ours})}, "", ""},
  };
  for (const auto& c : cases) {
    policies_.table = {{"chromium", c.policies}};
    EXPECT_EQ(run("install", {"--browser", "chromium"}), 0) << c.name << ": " << out_;
    EXPECT_EQ(says("Warning: " + c.says), !c.says.empty()) << c.name << ": " << out_;
    EXPECT_EQ(says("  fix: " + c.fix), !c.says.empty()) << c.name << ": " << out_;
    EXPECT_EQ(run("doctor", {}), c.says.empty() ? 0 : 1) << c.name << ": " << out_;
    EXPECT_EQ(says("PROBLEM  " + c.says), !c.says.empty()) << c.name << ": " << out_;
    EXPECT_EQ(says("fix: " + c.fix), !c.says.empty()) << c.name << ": " << out_;
    EXPECT_EQ(run("uninstall", {}), 0) << c.name << ": " << out_;
  }
}

TEST_F(SetupScopes, InstallsChecksAndRemovesForAllUsers) {
  if (platform::windowsBuild) {
    fs::create_directories(root() / "Program Files");
  } else {
    // A system as it stands before: the folders the browsers' packages make.
    fs::create_directories(root() / "etc" / "opt");
    fs::create_directories(root() / "usr" / "local" / "lib");
    fs::create_directories(root() / "etc" / "chromium");
    ASSERT_TRUE(platform::writeOwnerOnlyFile(root() / "etc" / "chromium" / "master_preferences", "{}"));
  }
  const auto before = entries(root());
  ASSERT_EQ(run("install", {"--all-users"}), 0) << out_;
  const auto manifest = allUsersDir() / platform::pathFromUTF8(hostFile);
  const auto text = platform::readFile(manifest);
  ASSERT_TRUE(text);
  const auto written = parseJSON(*text);
  EXPECT_TRUE(platform::pathFromUTF8(written["path"].get<std::string>()).parent_path() == allUsersDir()) << *text;
  EXPECT_FALSE(fs::exists(home() / "AppData")) << "nothing for the user";

  if (platform::windowsBuild) {
    for (const auto* key : {"Software\\Google\\Chrome", "Software\\Microsoft\\Edge", "Software\\Chromium",
                            "Software\\BraveSoftware\\Brave-Browser"}) {
      const auto name = std::string(key) + "\\NativeMessagingHosts\\" + std::string(host);
      EXPECT_EQ(platform::readRegistryString(platform::registryRoot::localMachine, name, {})
                    .value_or(std::optional<std::string>("(unreadable)")),
                platform::pathToUTF8(manifest))
          << key;
      EXPECT_EQ(platform::readUserRegistryDefault(name).value_or(std::optional<std::string>("(unreadable)")),
                std::nullopt)
          << key;
    }
  } else {
    // Every user's browser reads what root installed; no one else may change it.
    using enum fs::perms;
    const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & all; };
    EXPECT_EQ(mode(manifest), owner_read | owner_write | group_read | others_read);
    EXPECT_EQ(mode(allUsersDir()), owner_all | group_read | group_exec | others_read | others_exec);
    for (const auto* folder : {"etc/opt/chrome/native-messaging-hosts", "etc/opt/edge/native-messaging-hosts",
                               "etc/chromium/native-messaging-hosts"}) {
      const auto link = root() / folder / hostFile;
      EXPECT_TRUE(fs::is_symlink(link)) << folder;
      EXPECT_EQ(fs::read_symlink(link), manifest) << folder;
    }
    EXPECT_FALSE(fs::exists(config())) << "no registration for the user";
  }

  // The user's doctor finds it; so does the administrator's, Brave included.
  EXPECT_EQ(run("doctor", {}), 0) << out_;
  EXPECT_TRUE(says("Chromium: registered for all users at ")) << out_;
  EXPECT_TRUE(says("answers \"status\"")) << out_;
  EXPECT_EQ(run("doctor", {"--all-users"}), 0) << out_;
  EXPECT_TRUE(says("Brave: registered for all users at ")) << out_;

  // Installed again: the same build, the same manifest.
  ASSERT_EQ(run("install", {"--all-users"}), 0) << out_;
  EXPECT_EQ(platform::readFile(manifest).value_or(""), *text);

  EXPECT_EQ(run("uninstall", {"--all-users"}), 0) << out_;
  EXPECT_TRUE(says("Uninstalled.")) << out_;
  auto expected = before;
  if (!platform::windowsBuild) {
    // The browsers' own folders made for their hosts' folders stay.
    expected.insert({"etc/opt/chrome/", "etc/opt/edge/"});
  }
  EXPECT_EQ(entries(root()), expected);
  EXPECT_EQ(run("doctor", {"--all-users"}), 1) << out_;
  EXPECT_TRUE(says("not registered with any browser for all users")) << out_;
  EXPECT_TRUE(says("fix: zarvelo_codex_bridge_setup install --all-users --browser all")) << out_;
}

// With both installations the browser reads the user's first, unless a
// policy keeps it to the one for all users; doctor says which.
TEST_F(SetupScopes, DoctorSaysWhichRegistrationEachBrowserReads) {
  fs::create_directories(config() / "chromium");
  ASSERT_EQ(run("install", {"--all-users", "--browser", "chromium"}), 0) << out_;
  ASSERT_EQ(run("install", {"--browser", "chromium"}), 0) << out_;
  const auto shared = platform::pathToUTF8(allUsersDir() / platform::pathFromUTF8(hostFile));
  EXPECT_EQ(run("doctor", {}), 0) << out_;
  EXPECT_TRUE(says("Chromium reads the registration for you first, ")) << out_;
  EXPECT_TRUE(says(", not the all-users " + shared + "; to use the installation for all users, remove yours: "
                   "zarvelo_codex_bridge_setup uninstall"))
      << out_;

  policies_.table = {{"chromium", {.userLevelHosts = policy<bool>{false, "test"}}}};
  EXPECT_EQ(run("doctor", {}), 0) << out_;
  EXPECT_TRUE(says("Chromium reads only the registration for all users: the policy NativeMessagingUserLevelHosts")) << out_;
  EXPECT_FALSE(says("PROBLEM")) << out_;

  // Once the all-users installation goes, the policy stops the user's.
  ASSERT_EQ(run("uninstall", {"--all-users"}), 0) << out_;
  EXPECT_EQ(run("doctor", {}), 1) << out_;
  EXPECT_TRUE(says("PROBLEM  Chromium: the policy NativeMessagingUserLevelHosts is false")) << out_;
}

// A manifest file in a system folder is a package's or an administrator's:
// install for all users leaves it, and everything else, as it was.
TEST_F(SetupScopes, LeavesAPackagesManifestAlone) {
  if (platform::windowsBuild) GTEST_SKIP() << "Windows registers in the registry";
  const auto packaged = root() / "etc" / "chromium" / "native-messaging-hosts" / hostFile;
  fs::create_directories(packaged.parent_path());
  const std::string content = R"({"name": "com.zarvelo.codex_bridge", "path": "/usr/lib/zarvelo-codex-bridge/zarvelo_codex_bridge"})";
  ASSERT_TRUE(platform::writeOwnerOnlyFile(packaged, content));
  const auto before = entries(root());
  EXPECT_EQ(run("install", {"--all-users"}), 1) << out_;
  EXPECT_TRUE(says(platform::pathToUTF8(packaged) + " is a manifest of a package or of an administrator")) << out_;
  EXPECT_TRUE(says("leave Chromium and Brave out with --browser")) << out_;
  EXPECT_EQ(entries(root()), before);
  EXPECT_EQ(platform::readFile(packaged).value_or(""), content);
  // Another browser's folder still takes the installation.
  EXPECT_EQ(run("install", {"--all-users", "--browser", "chrome"}), 0) << out_;
  EXPECT_EQ(run("uninstall", {"--all-users"}), 0) << out_;
  EXPECT_EQ(platform::readFile(packaged).value_or(""), content);
}

// Linux: each channel and Vivaldi read their own settings folder; --browser
// names them. A snap Chromium starts no host, which install and doctor say.
TEST_F(SetupScopes, RegistersTheOtherChannelsAndNamesASnapChromium) {
  if (platform::windowsBuild) GTEST_SKIP() << "on Windows the channels read their stable browser's key";
  for (const auto* folder : {"google-chrome-beta", "microsoft-edge-dev", "vivaldi"}) {
    fs::create_directories(config() / folder);
  }
  ASSERT_EQ(run("install", {}), 0) << out_;
  std::set<std::string> registered;
  for (const auto& entry : entries(config())) {
    if (entry.ends_with(hostFile)) registered.insert(entry);
  }
  EXPECT_EQ(registered, (std::set<std::string>{"google-chrome-beta/NativeMessagingHosts/com.zarvelo.codex_bridge.json",
                                               "microsoft-edge-dev/NativeMessagingHosts/com.zarvelo.codex_bridge.json",
                                               "vivaldi/NativeMessagingHosts/com.zarvelo.codex_bridge.json"}));
  EXPECT_TRUE(says("Registered with Vivaldi: ")) << out_;
  EXPECT_FALSE(says("snap")) << out_;
  ASSERT_EQ(run("install", {"--browser", "chrome-dev"}), 0) << out_;
  EXPECT_TRUE(fs::is_symlink(config() / "google-chrome-unstable" / "NativeMessagingHosts" / hostFile));

  fs::create_directories(root() / "snap" / "bin");
  ASSERT_TRUE(platform::writeOwnerOnlyFile(root() / "snap" / "bin" / "chromium", "#!/bin/sh\n"));
  const std::string note = "Chromium from the snap store (" + platform::pathToUTF8(root() / "snap" / "bin" / "chromium") +
                           ") cannot start native-messaging hosts: use Google Chrome, Microsoft Edge, Brave, Vivaldi";
  ASSERT_EQ(run("install", {"--browser", "chromium"}), 0) << out_;
  EXPECT_TRUE(says("Note: " + note)) << out_;
  EXPECT_EQ(run("doctor", {}), 0) << out_;
  EXPECT_TRUE(says("note     " + note)) << out_;
  EXPECT_EQ(run("uninstall", {}), 0) << out_;
  EXPECT_EQ(run("install", {"--browser", "firefox"}), 2);
  EXPECT_NE(out_.find("chrome, chrome-beta, chrome-dev, edge, edge-beta, edge-dev, chromium, brave, vivaldi, or all"),
            std::string::npos)
      << out_;
}

}  // namespace
}  // namespace zcb::setup
