// The setup tool as a user runs it, in a scratch profile: what install
// writes, what doctor finds, that uninstall takes all of it away again and
// that a failed install leaves nothing half done. On Windows the browsers'
// registry keys are checked too.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "support/programs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zcb::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view firstId = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view secondId = "ponmlkjihgfedcbaponmlkjihgfedcba";
constexpr std::string_view builtIn = "chrome-extension://kdpgnlebhjaocfimmfcoajhbelngpdkn/";
constexpr std::string_view chromiumKey = "Software\\Chromium\\NativeMessagingHosts\\com.zarvelo.codex_bridge";

bool onWindows() { return platform::operatingSystem == "windows"; }

// A file's bytes; "(unreadable)" when it cannot be read.
std::string contentOf(const fs::path& path) { return platform::readFile(path).value_or("(unreadable)"); }

std::optional<std::string> registryValue(std::string_view key) {
  return platform::readUserRegistryDefault(key).value_or(std::optional<std::string>("(unreadable)"));
}

struct toolRun {
  int exitCode = -1;
  std::string out;
  std::string errors;
};

// Makes removing Chromium's registration fail while it lives: on Windows a
// subkey under its key (a key with subkeys cannot be deleted), elsewhere a
// folder whose entries cannot be removed: read-only, or for root immutable.
class registrationBlock {
 public:
  explicit registrationBlock(fs::path folder) : folder_(std::move(folder)) {
#ifdef _WIN32
    held_ = platform::writeUserRegistryDefault(std::string(chromiumKey) + "\\block", "x").has_value();
#else
    held_ = ::geteuid() == 0 ? setImmutable(true) : ::chmod(folder_.c_str(), 0555) == 0;
#endif
  }
  registrationBlock(const registrationBlock&) = delete;
  registrationBlock& operator=(const registrationBlock&) = delete;
  ~registrationBlock() {
    if (!held_) return;
#ifdef _WIN32
    (void)platform::deleteUserRegistryKey(std::string(chromiumKey) + "\\block", chromiumKey);
#else
    if (::geteuid() == 0) {
      (void)setImmutable(false);
    } else {
      (void)::chmod(folder_.c_str(), 0755);
    }
#endif
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
#ifndef _WIN32
  [[nodiscard]] bool setImmutable(bool on) const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
#endif
  fs::path folder_;
  bool held_ = false;
};

class SetupTool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-setup-test-");
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
  }
  void TearDown() override {
    // The keys live in the real per-user registry, not in the scratch profile.
    if (onWindows()) (void)run({"uninstall"});
  }

  [[nodiscard]] fs::path profile() const { return dir_->path(); }
  [[nodiscard]] fs::path installDir() const { return profile() / "AppData" / "Local" / "Zarvelo" / "CodexBridge"; }
  [[nodiscard]] fs::path manifestPath() const { return installDir() / "com.zarvelo.codex_bridge.json"; }
  [[nodiscard]] fs::path chromiumPlace() const {
    return profile() / ".config" / "chromium" / "NativeMessagingHosts" / "com.zarvelo.codex_bridge.json";
  }

  toolRun run(std::vector<std::string> arguments, std::vector<std::string> extra = {}) const {
    const auto home = platform::pathToUTF8(profile());
    auto env = platform::environmentList();
    for (const auto& name : {"LOCALAPPDATA", "XDG_CONFIG_HOME", "ZARVELO_CODEX_INSTALL_ROOT",
                             "ZARVELO_CODEX_HOST_MANIFEST_PATH"}) {
      env = setEnvironmentValue(env, name, "");
    }
    env = setEnvironmentValue(env, onWindows() ? "USERPROFILE" : "HOME", home);
    env = setEnvironmentValue(env, "ZARVELO_CODEX_BIN", siblingProgram("fake_codex"));
    for (const auto& entry : extra) {
      const auto equals = entry.find('=');
      env = setEnvironmentValue(env, entry.substr(0, equals), entry.substr(equals + 1));
    }
    auto started = platform::Process::start({
        .program = siblingProgram("zarvelo_codex_bridge_setup"),
        .arguments = std::move(arguments),
        .environment = std::move(env),
        .workingDirectory = {},
        .standardInput = platform::InputSource::empty(),
        .standardOutput = platform::OutputSink::memory(),
        .standardError = platform::OutputSink::memory(),
    });
    if (!started) return {};
    const auto outcome = started->wait();
    return {outcome ? outcome->exitCode : -1, started->standardOutput(), started->standardError()};
  }

  toolRun install(std::string_view id, std::vector<std::string> more = {}) const {
    std::vector<std::string> arguments{"install", "--extension-id", std::string(id), "--browser",
                                       onWindows() ? "all" : "chromium"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(std::move(arguments));
  }

  // Every file and link below the profile, relative, sorted.
  [[nodiscard]] std::vector<std::string> filesInProfile() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(profile())) {
      if (!entry.is_directory() || entry.is_symlink()) {
        names.push_back(entry.path().lexically_relative(profile()).generic_string());
      }
    }
    std::ranges::sort(names);
    return names;
  }

  // What the browser would find: the manifest its registration names.
  [[nodiscard]] std::optional<fs::path> registeredManifest() const {
    if (onWindows()) {
      const auto value = registryValue(chromiumKey);
      if (!value) return std::nullopt;
      return platform::pathFromUTF8(*value);
    }
    std::error_code error;
    if (!fs::is_symlink(chromiumPlace(), error)) return std::nullopt;
    return fs::read_symlink(chromiumPlace(), error);
  }

  [[nodiscard]] json manifest() const {
    const auto text = platform::readFile(manifestPath());
    return text ? parseJSON(*text) : json();
  }

 private:
  std::optional<platform::TempDirectory> dir_;
};

std::string hostDigest() {
  const auto bytes = platform::readFile(platform::pathFromUTF8(siblingProgram("zarvelo_codex_bridge")));
  const auto digest = bytes ? platform::sha256(*bytes) : Result<platform::sha256Digest>(failSystem("unreadable"));
  return digest ? platform::toHex(*digest) : std::string();
}

TEST_F(SetupTool, InstallsChecksAndUninstallsLeavingNothingBehind) {
  const auto installed = install(firstId);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.errors;

  const auto executable = installDir() / ("zarvelo_codex_bridge-" + hostDigest().substr(0, 16) +
                                          (onWindows() ? ".exe" : ""));
  EXPECT_EQ(contentOf(executable), contentOf(platform::pathFromUTF8(siblingProgram("zarvelo_codex_bridge"))));
  // The form self-update writes: sorted keys, two-space indentation, a final line feed.
  const auto text = platform::readFile(manifestPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, manifest().dump(2) + "\n");
  EXPECT_EQ(manifest()["name"], "com.zarvelo.codex_bridge");
  EXPECT_EQ(manifest()["type"], "stdio");
  EXPECT_EQ(manifest()["path"], platform::pathToUTF8(executable));
  EXPECT_EQ(manifest()["allowed_origins"], json::array({builtIn, "chrome-extension://" + std::string(firstId) + "/"}));
  EXPECT_EQ(registeredManifest(), manifestPath());

  const auto checked = run({"doctor"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  EXPECT_NE(checked.out.find("answers \"status\" (bridge 1.5.0)"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("All is well."), std::string::npos) << checked.out;

  // A second install replaces the first: the new origin instead of the old
  // one, the same build reused.
  const auto again = install(secondId);
  ASSERT_EQ(again.exitCode, 0) << again.out << again.errors;
  EXPECT_EQ(manifest()["allowed_origins"], json::array({builtIn, "chrome-extension://" + std::string(secondId) + "/"}));
  EXPECT_EQ(filesInProfile().size(), onWindows() ? 2u : 3u);

  // What the host itself wrote there goes too.
  ASSERT_TRUE(platform::writeOwnerOnlyFile(installDir() / "codex-bridge-diagnostics.jsonl", "{}\n"));
  const auto removed = run({"uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.out;
  EXPECT_EQ(registeredManifest(), std::nullopt);
  EXPECT_EQ(filesInProfile(), std::vector<std::string>{});
  if (onWindows()) {
    EXPECT_EQ(registryValue("Software\\Google\\Chrome\\NativeMessagingHosts\\com.zarvelo.codex_bridge"), std::nullopt);
  }
  const auto checkedAfter = run({"doctor"});
  EXPECT_EQ(checkedAfter.exitCode, 1);
  EXPECT_NE(checkedAfter.out.find("not registered with any browser"), std::string::npos) << checkedAfter.out;
}

TEST_F(SetupTool, DryRunChangesNothing) {
  const auto planned = install(firstId, {"--dry-run"});
  EXPECT_EQ(planned.exitCode, 0) << planned.out;
  EXPECT_NE(planned.out.find(platform::pathToUTF8(manifestPath())), std::string::npos) << planned.out;
  EXPECT_NE(planned.out.find("Nothing was changed"), std::string::npos);
  EXPECT_EQ(filesInProfile(), std::vector<std::string>{});
  EXPECT_EQ(registeredManifest(), std::nullopt);
}

TEST_F(SetupTool, RefusesBadInputAndInstallsNothing) {
  // Another program's manifest, or any file that is not ours.
  const auto blocker = profile() / "a-file";
  const std::string foreign = R"({"name":"com.example.other","path":"/opt/other/host"})";
  ASSERT_TRUE(platform::writeOwnerOnlyFile(blocker, foreign));
  struct refusal {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int exitCode;
    std::string says;
  };
  const std::string id(firstId);
  const std::vector<refusal> cases = {
      {{"install", "--extension-id", "abcdefghijklmnopabcdefghijklmnoq"}, {}, 2, "32 letters from a to p"},
      {{"install", "--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}, {}, 2, "32 letters from a to p"},
      {{"install", "--extension-id", "abcdefghijklmnop"}, {}, 2, "32 letters from a to p"},
      {{"install", "--extension-id", ""}, {}, 2, "32 letters from a to p"},
      {{"install", "--extension-id", id, "--browser", "netscape"}, {}, 2, "unknown browser"},
      {{"install", "--extension-id", id, "--browser"}, {}, 2, "needs a value"},
      {{"uninstall", "--dry-run"}, {}, 2, "unknown option"},
      {{"reinstall"}, {}, 2, "unknown command"},
      {{}, {}, 2, "usage: zarvelo_codex_bridge_setup install"},
      {{"install", "--extension-id", id, "--browser", "chromium", "--host",
        platform::pathToUTF8(profile() / "missing.exe")},
       {}, 1, "the host is missing"},
      {{"install", "--extension-id", id, "--browser", "chromium", "--host", platform::pathToUTF8(blocker)},
       {}, 1, "is not an executable"},
      {{"install", "--extension-id", id, "--browser", "chromium"},
       {"ZARVELO_CODEX_INSTALL_ROOT=" + platform::pathToUTF8(blocker / "inside")}, 1, "cannot create"},
      {{"install", "--extension-id", id, "--browser", "chromium"},
       {"ZARVELO_CODEX_HOST_MANIFEST_PATH=" + platform::pathToUTF8(blocker)}, 1,
       platform::pathToUTF8(blocker) + " is not this host's manifest"},
      {{"install", "--browser", "chromium", "--dry-run"},
       {"ZARVELO_CODEX_HOST_MANIFEST_PATH=" + platform::pathToUTF8(blocker)}, 1, "is not this host's manifest"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& argument : c.arguments) label += argument + " ";
    const auto result = run(c.arguments, c.environment);
    EXPECT_EQ(result.exitCode, c.exitCode) << label;
    EXPECT_NE((result.out + result.errors).find(c.says), std::string::npos) << label << ": " << result.out << result.errors;
    EXPECT_EQ(filesInProfile(), std::vector<std::string>{"a-file"}) << label;
    EXPECT_EQ(contentOf(blocker), foreign) << label;
    EXPECT_NE(registeredManifest(), manifestPath()) << label;
  }
}

// The user's own settings beside the installed host are not the install's
// to remove, nor is the folder that holds them.
TEST_F(SetupTool, UninstallKeepsTheUsersSettings) {
  ASSERT_EQ(install(firstId).exitCode, 0);
  const auto settings = installDir() / "bridge-config.json";
  ASSERT_TRUE(platform::writeOwnerOnlyFile(settings, R"({"codexPath":"/opt/codex"})"));
  const auto removed = run({"uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.out;
  EXPECT_EQ(filesInProfile(), std::vector<std::string>{"AppData/Local/Zarvelo/CodexBridge/bridge-config.json"});
  EXPECT_EQ(registeredManifest(), std::nullopt);
}

// Uninstall takes the install directory and the product's own "Zarvelo"
// folder when they are left empty, and nothing above them: not the parent
// the user chose for ZARVELO_CODEX_INSTALL_ROOT, not AppData\Local, not the
// browser's own folder.
TEST_F(SetupTool, UninstallRemovesOnlyTheProductsFolders) {
  struct layout {
    std::string name;
    std::vector<std::string> environment;
    fs::path directory;
    fs::path removed;  // the highest folder that goes
    fs::path kept;     // the folder above it, which stays
  };
  const auto tools = profile() / "tools";
  const std::vector<layout> layouts = {
      {"default", {}, installDir(), installDir().parent_path(), installDir().parent_path().parent_path()},
      {"install root", {"ZARVELO_CODEX_INSTALL_ROOT=" + platform::pathToUTF8(tools / "zcb")}, tools / "zcb",
       tools / "zcb", tools},
  };
  for (const auto& l : layouts) {
    const auto installed = run({"install", "--browser", onWindows() ? "all" : "chromium"}, l.environment);
    ASSERT_EQ(installed.exitCode, 0) << l.name << ": " << installed.out;
    ASSERT_TRUE(fs::is_regular_file(l.directory / "com.zarvelo.codex_bridge.json")) << l.name;
    const auto removed = run({"uninstall"}, l.environment);
    EXPECT_EQ(removed.exitCode, 0) << l.name << ": " << removed.out;
    EXPECT_FALSE(fs::exists(l.removed)) << l.name;
    EXPECT_TRUE(fs::is_directory(l.kept)) << l.name;
    EXPECT_EQ(filesInProfile(), std::vector<std::string>{}) << l.name;
    if (!onWindows()) {
      EXPECT_FALSE(fs::exists(chromiumPlace().parent_path())) << l.name;
      EXPECT_TRUE(fs::is_directory(chromiumPlace().parent_path().parent_path())) << l.name;
    }
  }
}

// The published extension needs no ID: its origin is always in the manifest.
TEST_F(SetupTool, InstallsForThePublishedExtensionWithoutAnId) {
  const auto installed = run({"install", "--browser", onWindows() ? "all" : "chromium"});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.errors;
  EXPECT_EQ(manifest()["allowed_origins"], json::array({builtIn}));
  const auto checked = run({"doctor"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  EXPECT_NE(checked.out.find("All is well."), std::string::npos) << checked.out;
}

// A registration that cannot be removed keeps what it names working: the
// manifest and the build it points to stay, other builds go, and the run
// says so and fails. Once the registration can go, a second run takes the rest.
TEST_F(SetupTool, UninstallKeepsWhatARegistrationStillNames) {
  ASSERT_EQ(install(firstId).exitCode, 0);
  const auto build = platform::pathFromUTF8(manifest()["path"].get<std::string>());
  const auto older = installDir() / ("zarvelo_codex_bridge-0123456789abcdef" + std::string(onWindows() ? ".exe" : ""));
  ASSERT_TRUE(platform::writeOwnerOnlyFile(older, "an older build"));
  {
    const registrationBlock block(chromiumPlace().parent_path());
    if (!block.held()) GTEST_SKIP() << "this file system lets the registration be removed whatever its folder's mode";
    const auto removed = run({"uninstall"});
    EXPECT_EQ(removed.exitCode, 1) << removed.out;
    EXPECT_NE(removed.out.find("Kept " + platform::pathToUTF8(manifestPath()) + " and " + platform::pathToUTF8(build) +
                               ": the registration with Chromium still names them"),
              std::string::npos)
        << removed.out;
    EXPECT_EQ(registeredManifest(), manifestPath());
    EXPECT_TRUE(fs::is_regular_file(manifestPath()));
    EXPECT_TRUE(fs::is_regular_file(build));
    EXPECT_FALSE(fs::exists(older));
  }
  const auto again = run({"uninstall"});
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(filesInProfile(), std::vector<std::string>{});
  EXPECT_EQ(registeredManifest(), std::nullopt);
}

TEST_F(SetupTool, DoctorNamesWhatIsWrongAndTheFix) {
  struct breakage {
    std::string name;
    std::function<void(json&)> change;
    std::string says;
    std::string fixFor;  // the extension ID the fix names; none for the published extension
  };
  const std::string id(firstId);
  const std::vector<breakage> cases = {
      {"host gone", [](json& m) { m["path"] = m["path"].get<std::string>() + ".gone"; }, "does not exist", id},
      {"web origin", [](json& m) { m["allowed_origins"].push_back("https://example.test/"); }, "allowed_origins", id},
      {"no origins", [](json& m) { m["allowed_origins"] = json::array(); }, "allowed_origins", ""},
      {"other name", [](json& m) { m["name"] = "com.example.other"; }, "its name is not", id},
      {"other type", [](json& m) { m["type"] = "socket"; }, "its type is not", id},
  };
  ASSERT_EQ(install(firstId).exitCode, 0);
  const auto good = manifest();
  for (const auto& c : cases) {
    auto broken = good;
    c.change(broken);
    ASSERT_TRUE(platform::writeOwnerOnlyFile(manifestPath(), broken.dump()));
    const auto checked = run({"doctor"});
    EXPECT_EQ(checked.exitCode, 1) << c.name << ": " << checked.out;
    EXPECT_NE(checked.out.find(c.says), std::string::npos) << c.name << ": " << checked.out;
    const auto fix = "fix: zarvelo_codex_bridge_setup install " +
                     (c.fixFor.empty() ? std::string("--browser") : "--extension-id " + c.fixFor);
    EXPECT_NE(checked.out.find(fix), std::string::npos) << c.name << ": " << checked.out;
  }
  ASSERT_TRUE(platform::writeOwnerOnlyFile(manifestPath(), "{not json"));
  const auto unreadable = run({"doctor"});
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_NE(unreadable.out.find("is not a JSON object"), std::string::npos) << unreadable.out;
}

#ifdef _WIN32
// Other installers write the registration as REG_EXPAND_SZ: doctor follows
// it with its variables expanded, and uninstall recognises and removes it.
TEST_F(SetupTool, ReadsARegistrationWithVariablesInIt) {
  ASSERT_EQ(install(firstId).exitCode, 0);
  const std::wstring value = L"%USERPROFILE%\\AppData\\Local\\Zarvelo\\CodexBridge\\com.zarvelo.codex_bridge.json";
  const std::wstring key(chromiumKey.begin(), chromiumKey.end());
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_EXPAND_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const auto checked = run({"doctor"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  EXPECT_NE(checked.out.find("All is well."), std::string::npos) << checked.out;
  const auto removed = run({"uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.out;
  EXPECT_NE(removed.out.find("Removed the registration with Chromium"), std::string::npos) << removed.out;
  EXPECT_EQ(registryValue(chromiumKey), std::nullopt);
}
#endif

// On Windows a channel and Vivaldi read their stable browser's key, and the
// run names every browser that reads it. An all-users dry run names the
// machine's places and changes nothing.
TEST_F(SetupTool, NamesTheBrowsersEachRegistrationServes) {
  const auto channel = run({"install", "--browser", "chrome-beta"});
  ASSERT_EQ(channel.exitCode, 0) << channel.out << channel.errors;
  if (onWindows()) {
    EXPECT_NE(channel.out.find("Registered with Google Chrome, Google Chrome Beta, Google Chrome Dev and Vivaldi: "
                               "HKEY_CURRENT_USER\\Software\\Google\\Chrome\\NativeMessagingHosts"),
              std::string::npos)
        << channel.out;
    EXPECT_EQ(registryValue("Software\\Google\\Chrome\\NativeMessagingHosts\\com.zarvelo.codex_bridge"),
              platform::pathToUTF8(manifestPath()));
  } else {
    EXPECT_TRUE(fs::is_symlink(profile() / ".config" / "google-chrome-beta" / "NativeMessagingHosts" /
                               "com.zarvelo.codex_bridge.json"));
  }
  ASSERT_EQ(run({"uninstall"}).exitCode, 0);

  // Wine sets %ProgramFiles% for every program it starts, as Windows does for 32-bit ones.
  const auto planned = run({"install", "--all-users", "--dry-run"});
  EXPECT_EQ(planned.exitCode, 0) << planned.out << planned.errors;
  const auto place = onWindows() ? environmentValue(platform::environmentList(), "ProgramFiles") + "\\Zarvelo\\CodexBridge"
                                 : std::string("/usr/local/lib/zarvelo-codex-bridge");
  EXPECT_NE(planned.out.find("  write     " + place), std::string::npos) << planned.out;
  EXPECT_NE(planned.out.find(onWindows() ? "register  Chromium: HKEY_LOCAL_MACHINE\\Software\\Chromium\\"
                                         : "register  Chromium and Brave: /etc/chromium/native-messaging-hosts/"),
            std::string::npos)
      << planned.out;
  EXPECT_EQ(filesInProfile(), std::vector<std::string>{});
}

#ifdef _WIN32
// The browsers' policies in both hives, each taken from the machine's where
// both set it, as the browsers take them.
TEST_F(SetupTool, DoctorReadsThePoliciesOfBothHives) {
  struct hiveKey {
    HKEY root;
    const wchar_t* name;
  };
  const hiveKey user{HKEY_CURRENT_USER, L"SOFTWARE\\Policies\\Chromium"};
  const hiveKey machine{HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Chromium"};
  const auto setFlag = [](const hiveKey& k, DWORD value) {
    return ::RegSetKeyValueW(k.root, k.name, L"NativeMessagingUserLevelHosts", REG_DWORD, &value, sizeof value);
  };
  const auto setList = [](const hiveKey& k, const wchar_t* list, const std::wstring& entry) {
    const std::wstring key = std::wstring(k.name) + L"\\" + list;
    return ::RegSetKeyValueW(k.root, key.c_str(), L"1", REG_SZ, entry.c_str(),
                             static_cast<DWORD>((entry.size() + 1) * sizeof(wchar_t)));
  };
  struct cleanup {
    ~cleanup() {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Policies\\Chromium");
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Chromium");
    }
  } removePolicies;
  ASSERT_EQ(install(firstId).exitCode, 0);
  ASSERT_EQ(setFlag(user, 0), ERROR_SUCCESS);
  auto checked = run({"doctor"});
  EXPECT_EQ(checked.exitCode, 1) << checked.out;
  EXPECT_NE(checked.out.find("PROBLEM  Chromium: the policy NativeMessagingUserLevelHosts is false "
                             "(HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Chromium)"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("fix: install for all users: zarvelo-codex-bridge-1.5.0-setup.exe /AllUsers"),
            std::string::npos)
      << checked.out;

  ASSERT_EQ(setFlag(machine, 1), ERROR_SUCCESS);
  checked = run({"doctor"});
  EXPECT_EQ(checked.exitCode, 0) << "the machine's policy wins: " << checked.out;

  ASSERT_EQ(setList(machine, L"NativeMessagingBlocklist", L"*"), ERROR_SUCCESS);
  checked = run({"doctor"});
  EXPECT_EQ(checked.exitCode, 1) << checked.out;
  EXPECT_NE(checked.out.find("Chromium: the policy NativeMessagingBlocklist holds \"*\" "
                             "(HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Chromium\\NativeMessagingBlocklist)"),
            std::string::npos)
      << checked.out;
  ASSERT_EQ(setList(user, L"NativeMessagingAllowlist", L"com.zarvelo.codex_bridge"), ERROR_SUCCESS);
  checked = run({"doctor"});
  EXPECT_EQ(checked.exitCode, 0) << "an allowlist of the user's own lets it in: " << checked.out;
}
#endif

#ifndef _WIN32
// Under a umask that leaves folders open to the group, no one but the user
// may change the installed host, its manifest, or the folders that lead the
// browser to them.
TEST_F(SetupTool, NoOneElseCanChangeWhatTheBrowserStarts) {
  const auto old = ::umask(0002);
  const auto installed = install(firstId);
  ::umask(old);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.errors;
  using enum fs::perms;
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & all; };
  const auto readableByAll = owner_all | group_read | group_exec | others_read | others_exec;
  for (const auto& made : {profile() / "AppData", profile() / "AppData" / "Local", installDir().parent_path(),
                           installDir(), profile() / ".config", profile() / ".config" / "chromium",
                           chromiumPlace().parent_path()}) {
    EXPECT_EQ(mode(made), readableByAll) << made;
  }
  const auto executable = installDir() / ("zarvelo_codex_bridge-" + hostDigest().substr(0, 16));
  EXPECT_EQ(mode(executable), readableByAll);
  EXPECT_EQ(mode(manifestPath()), owner_read | owner_write);
}

// A registration that fails after others succeeded: the earlier install is
// back as it was, byte for byte.
TEST_F(SetupTool, FailedRegistrationPutsTheEarlierInstallBack) {
  ASSERT_EQ(install(firstId).exitCode, 0);
  const auto before = contentOf(manifestPath());
  const auto brave = profile() / ".config" / "BraveSoftware" / "Brave-Browser";
  fs::create_directories(brave);
  ASSERT_TRUE(platform::writeOwnerOnlyFile(brave / "NativeMessagingHosts", "not a folder"));

  const auto failed = run({"install", "--extension-id", std::string(secondId), "--browser", "all"});
  EXPECT_EQ(failed.exitCode, 1) << failed.out;
  EXPECT_NE(failed.out.find("cannot register with Brave"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("Nothing was changed."), std::string::npos) << failed.out;
  EXPECT_EQ(contentOf(manifestPath()), before);
  EXPECT_EQ(registeredManifest(), manifestPath());
}

// A fresh install that fails leaves no build, manifest or folder behind.
TEST_F(SetupTool, FailedFirstInstallLeavesNothing) {
  const auto chromium = profile() / ".config" / "chromium";
  fs::create_directories(chromium);
  ASSERT_TRUE(platform::writeOwnerOnlyFile(chromium / "NativeMessagingHosts", "not a folder"));
  const auto failed = install(firstId);
  EXPECT_EQ(failed.exitCode, 1) << failed.out;
  EXPECT_EQ(filesInProfile(), std::vector<std::string>{".config/chromium/NativeMessagingHosts"});
  EXPECT_FALSE(fs::exists(profile() / "AppData"));
}
#endif

}  // namespace
}  // namespace zcb::testing
