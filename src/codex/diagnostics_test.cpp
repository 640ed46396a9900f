#include "codex/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "codex/discovery.h"
#include "core/config.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/world.h"

namespace zcb::codex {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto end = content.find('\n'); end != std::string::npos; end = content.find('\n', from)) {
    lines.push_back(content.substr(from, end - from));
    from = end + 1;
  }
  if (from != content.size()) lines.push_back(content.substr(from) + "<no final line feed>");
  return lines;
}

// "YYYY-MM-DDTHH:MM:SSZ" read back as a time, or nullopt.
std::optional<std::chrono::sys_seconds> parseTimestamp(std::string_view text) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(number(11, 2)) + minutes(number(14, 2)) + seconds(number(17, 2));
}

TEST(ReferenceBytesBucket, SizeClasses) {
  const std::vector<std::pair<std::int64_t, std::string>> rows = {
      {-5, "0"},
      {0, "0"},
      {1, "up_to_1_mib"},
      {1048576, "up_to_1_mib"},
      {1048577, "up_to_4_mib"},
      {4194304, "up_to_4_mib"},
      {4194305, "up_to_16_mib"},
      {16777216, "up_to_16_mib"},
      {16777217, "over_16_mib"},
      {std::int64_t{1} << 40, "over_16_mib"},
  };
  for (const auto& [bytes, bucket] : rows) EXPECT_EQ(referenceBytesBucket(bytes), bucket) << bytes;
}

class PersistGenerationDiagnostic : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-codex-diag-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
    // A directory that does not exist yet, given with white space around it.
    logDir_ = dir_->path() / "logs" / "diagnostics";
    world_ = testing::worldWith({{"ZARVELO_CODEX_BRIDGE_DIAGNOSTIC_DIR", " " + platform::pathToUTF8(logDir_) + " "}});
  }

  [[nodiscard]] fs::path logPath() const { return logDir_ / diagnosticFileName; }

  static bridgeError failure() {
    return bridgeError{.Message = "生成失败：ERROR-TEXT", .Code = "image_not_found", .SupportCode = "QXT-0123456789",
                       .Subtype = "no_tool_call"};
  }

  static generationDiagnosticContext context() {
    generationDiagnosticContext c;
    c.Summary.ThreadID = "thr_THREAD-TEXT";
    c.Summary.Errors = {"EVENT-ERROR-TEXT", "second"};
    c.Summary.EventCounts = {{"turn.started", 1}, {"item.completed", 3}, {"error", 2}};
    c.Summary.ItemLifecycleCounts["toolStarted"] = 1;
    c.ReferenceCount = 2;
    c.ReferenceBytes = 2'000'000;
    c.GeneratedBeforeCount = 7;
    c.Result = "no_image";
    return c;
  }

  void persist(const Error& error, const generationDiagnosticContext& c) const {
    persistGenerationDiagnostic(world_, error, "  PROMPT-OR-MESSAGE-TEXT ", "STDERR-TEXT\n", 1, 1, 3, c);
  }

  [[nodiscard]] std::string content() const {
    auto read = platform::readFile(logPath());
    return read ? *read : std::string("<missing>");
  }

  std::optional<platform::TempDirectory> dir_;
  fs::path logDir_;
  world world_;
};

TEST_F(PersistGenerationDiagnostic, WritesOneCompactLineOfCountsAndFlags) {
  using namespace std::chrono;
  const auto before = floor<seconds>(system_clock::now());
  persist(failure(), context());
  const auto after = system_clock::now();

  const auto lines = linesOf(content());
  ASSERT_EQ(lines.size(), 1u) << content();
  const std::string& line = lines[0];
  EXPECT_EQ(line.find_first_of(" \t\r"), std::string::npos) << line;

  // Members in byte order, nested ones too.
  const auto ordered = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  const std::vector<std::string> expectedKeys = {
      "attemptCount",        "bridgeVersion",        "certificateConfigured", "codexHomePinned",
      "codexPathPinned",     "errorCode",            "errorSubtype",          "eventCounts",
      "eventErrorCount",     "exitCode",             "generatedBeforeCount",  "imageIndex",
      "itemLifecycleCounts", "lastMessagePresent",   "noToolRecoveryUsed",    "operation",
      "platform",            "proxyConfigured",      "referenceBytesBucket",  "referenceCount",
      "result",              "stderrPresent",        "supportCode",           "threadIdPresent",
      "timestamp",           "totalCount"};
  EXPECT_EQ(keys, expectedKeys);
  std::vector<std::string> nested;
  for (const auto& [key, value] : ordered["eventCounts"].items()) nested.push_back(key);
  EXPECT_EQ(nested, (std::vector<std::string>{"error", "item.completed", "turn.started"}));
  nested.clear();
  for (const auto& [key, value] : ordered["itemLifecycleCounts"].items()) nested.push_back(key);
  EXPECT_EQ(nested, (std::vector<std::string>{"imageGenerationCompleted", "imageGenerationStarted", "toolCompleted",
                                              "toolStarted"}));

  json record = json::parse(line);
  const auto stamp = parseTimestamp(record["timestamp"].get<std::string>());
  ASSERT_TRUE(stamp.has_value()) << record["timestamp"];
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);
  record.erase("timestamp");
  json expected = {
      {"attemptCount", 1},
      {"bridgeVersion", "1.5.0"},
      {"errorCode", "image_not_found"},
      {"errorSubtype", "no_tool_call"},
      {"eventCounts", {{"turn.started", 1}, {"item.completed", 3}, {"error", 2}}},
      {"eventErrorCount", 2},
      {"exitCode", 1},
      {"generatedBeforeCount", 7},
      {"imageIndex", 1},
      {"itemLifecycleCounts",
       {{"imageGenerationStarted", 0}, {"imageGenerationCompleted", 0}, {"toolStarted", 1}, {"toolCompleted", 0}}},
      {"lastMessagePresent", true},
      {"noToolRecoveryUsed", false},
      {"operation", "generate"},
      {"platform", platform::operatingSystem},
      {"referenceBytesBucket", "up_to_4_mib"},
      {"referenceCount", 2},
      {"result", "no_image"},
      {"stderrPresent", true},
      {"supportCode", "QXT-0123456789"},
      {"threadIdPresent", true},
      {"totalCount", 3},
  };
  expected.update(codexEnvironmentSummary(world_));
  EXPECT_EQ(record, expected);

  // Nothing the user, the model or a tool wrote.
  for (const std::string_view text :
       {"PROMPT-OR-MESSAGE-TEXT", "STDERR-TEXT", "ERROR-TEXT", "生成失败", "EVENT-ERROR-TEXT", "THREAD-TEXT"}) {
    EXPECT_EQ(line.find(text), std::string::npos) << text;
  }
  // The new file alone: no temporary file is left beside it.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(logDir_)) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<fs::path>{fs::path(diagnosticFileName)});
}

TEST_F(PersistGenerationDiagnostic, BoundsAndFlagsFollowTheContext) {
  struct row {
    std::string name;
    int attempt;
    bool recovery;
    std::size_t errors;
    std::int64_t generatedBefore;
    std::string lastMessage;
    std::string stderrTail;
    std::string threadID;
    json expected;
  };
  const std::vector<row> rows = {
      {"recovery turn", 2, true, 0, 0, "", "", "",
       {{"attemptCount", 2}, {"noToolRecoveryUsed", true}, {"eventErrorCount", 0}, {"generatedBeforeCount", 0},
        {"lastMessagePresent", false}, {"stderrPresent", false}, {"threadIdPresent", false}}},
      {"clamped up", 0, false, 25, 12345, " \n\t", "\r\n", "t",
       {{"attemptCount", 1}, {"noToolRecoveryUsed", false}, {"eventErrorCount", 20}, {"generatedBeforeCount", 9999},
        {"lastMessagePresent", false}, {"stderrPresent", false}, {"threadIdPresent", true}}},
      {"clamped down", 7, false, 20, 9999, "x", " y ", "",
       {{"attemptCount", 2}, {"noToolRecoveryUsed", false}, {"eventErrorCount", 20}, {"generatedBeforeCount", 9999},
        {"lastMessagePresent", true}, {"stderrPresent", true}, {"threadIdPresent", false}}},
  };
  for (const auto& r : rows) {
    auto c = context();
    c.AttemptCount = r.attempt;
    c.NoToolRecoveryUsed = r.recovery;
    c.Summary.Errors.assign(r.errors, "e");
    c.GeneratedBeforeCount = r.generatedBefore;
    c.Summary.ThreadID = r.threadID;
    persistGenerationDiagnostic(world_, failure(), r.lastMessage, r.stderrTail, 0, 0, 1, c);
    const auto lines = linesOf(content());
    ASSERT_FALSE(lines.empty()) << r.name;
    const json record = json::parse(lines.back());
    for (const auto& [key, value] : r.expected.items()) EXPECT_EQ(record[key], value) << r.name << ": " << key;
  }
}

TEST_F(PersistGenerationDiagnostic, KeepsTheNewestFortyLinesAndDropsBlankOnes) {
  std::string old;
  for (int i = 0; i < 45; ++i) {
    old += "{\"old\":" + std::to_string(i) + "}" + (i == 44 ? "\r" : "") + "\n";
    if (i % 5 == 0) old += "\n   \n\t\n";
  }
  old += "\n \n";
  ASSERT_TRUE(platform::createOwnerOnlyDirectories(logDir_).has_value());
  ASSERT_TRUE(platform::writeOwnerOnlyFile(logPath(), old).has_value());

  persist(failure(), context());
  const auto lines = linesOf(content());
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], R"({"old":6})");
  EXPECT_EQ(lines[37], R"({"old":43})");
  EXPECT_EQ(lines[38], "{\"old\":44}\r");  // carried over unchanged
  EXPECT_EQ(json::parse(lines[39])["errorCode"], "image_not_found");
}

TEST_F(PersistGenerationDiagnostic, KeepsTheFileWithin128KiB) {
  // A new line of exactly 4000 bytes: an event name fills it up.
  auto c = context();
  c.Summary.EventCounts = {{"k", 1}};
  persist(failure(), c);
  const std::size_t base = linesOf(content()).at(0).size();
  ASSERT_LT(base, 4000u);
  c.Summary.EventCounts = {{std::string(1 + 4000 - base, 'k'), 1}};

  // Forty old lines of 4000 bytes each; damaged ones are kept as they are.
  std::string old;
  for (int i = 0; i < 40; ++i) {
    std::string line = "old " + std::to_string(i) + " ";
    line.resize(4000, 'x');
    old += line + "\n";
  }
  ASSERT_TRUE(platform::writeOwnerOnlyFile(logPath(), old).has_value());

  persist(failure(), c);
  const std::string after = content();
  const auto lines = linesOf(after);
  // 32 lines of 4001 bytes fit in 131072; 33 would not.
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(after.size(), 32u * 4001u);
  EXPECT_TRUE(lines[0].starts_with("old 9 ")) << lines[0].substr(0, 10);
  EXPECT_TRUE(lines[30].starts_with("old 39 ")) << lines[30].substr(0, 10);
  EXPECT_EQ(lines[31].size(), 4000u);
  EXPECT_EQ(json::parse(lines[31])["errorCode"], "image_not_found");
}

TEST_F(PersistGenerationDiagnostic, WritesNothingWithoutABridgeErrorOrForAnOverlongLine) {
  const std::string old = "{\"old\":1}\n\n   \n{\"old\":2}";
  auto huge = context();
  for (int i = 0; i < 100; ++i) huge.Summary.EventCounts["event.type.that.is.rather.long." + std::to_string(i)] = i;
  struct row {
    std::string name;
    Error error;
    generationDiagnosticContext context;
  };
  const std::vector<row> rows = {
      {"system error", Error::system("disk full: PROMPT-OR-MESSAGE-TEXT"), context()},
      {"line over 4096 bytes", failure(), huge},
  };
  for (const auto& r : rows) {
    // Nothing is created where nothing existed...
    std::error_code ignored;
    fs::remove_all(logDir_, ignored);
    persist(r.error, r.context);
    EXPECT_FALSE(fs::exists(logDir_)) << r.name;

    // ...and an existing file keeps every byte.
    ASSERT_TRUE(platform::createOwnerOnlyDirectories(logDir_).has_value());
    ASSERT_TRUE(platform::writeOwnerOnlyFile(logPath(), old).has_value());
    persist(r.error, r.context);
    EXPECT_EQ(content(), old) << r.name;
  }
}

#ifndef _WIN32
TEST_F(PersistGenerationDiagnostic, TheFileAndItsDirectoryAreOwnerOnly) {
  persist(failure(), context());
  EXPECT_EQ(fs::status(logDir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(logDir_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto ownerReadWrite = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all, ownerReadWrite);

  // A file someone opened up is rewritten owner-only.
  fs::permissions(logPath(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  persist(failure(), context());
  EXPECT_EQ(linesOf(content()).size(), 2u);
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all, ownerReadWrite);
}
#endif

}  // namespace
}  // namespace zcb::codex
