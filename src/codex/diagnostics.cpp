#include "codex/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>

#include "base/text.h"
#include "codex/discovery.h"
#include "core/dispatch.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/system.h"

namespace zcb::codex {

namespace {

constexpr std::size_t maxLineBytes = 4096;
constexpr std::size_t maxLines = 40;
constexpr std::size_t maxFileBytes = 131072;
constexpr std::int64_t maxGeneratedBeforeCount = 9999;

// The time of writing as 2026-03-01T08:15:30Z.
std::string utcTimestamp() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Counts and flags only: nothing the user typed, the model said or a tool
// printed. Keys come out in byte order because json objects are sorted maps.
json diagnosticRecord(const world& world, const bridgeError& error, std::string_view lastMessage,
                      std::string_view stderrTail, int exitCode, int imageIndex, int totalCount,
                      const generationDiagnosticContext& context) {
  json record = {
      {"attemptCount", std::clamp(context.AttemptCount, 1, 2)},
      {"bridgeVersion", bridgeVersion},
      {"errorCode", error.Code},
      {"errorSubtype", error.Subtype},
      {"eventCounts", context.Summary.EventCounts},
      {"eventErrorCount", std::min(context.Summary.Errors.size(), maxEventErrors)},
      {"exitCode", exitCode},
      {"generatedBeforeCount", std::min(context.GeneratedBeforeCount, maxGeneratedBeforeCount)},
      {"imageIndex", imageIndex},
      {"itemLifecycleCounts", context.Summary.ItemLifecycleCounts},
      {"lastMessagePresent", !trimSpace(lastMessage).empty()},
      {"noToolRecoveryUsed", context.NoToolRecoveryUsed},
      {"operation", "generate"},
      {"platform", platform::operatingSystem},
      {"referenceBytesBucket", referenceBytesBucket(context.ReferenceBytes)},
      {"referenceCount", context.ReferenceCount},
      {"result", context.Result},
      {"stderrPresent", !trimSpace(stderrTail).empty()},
      {"supportCode", error.SupportCode},
      {"threadIdPresent", !context.Summary.ThreadID.empty()},
      {"timestamp", utcTimestamp()},
      {"totalCount", totalCount},
  };
  // codexPathPinned, codexHomePinned, proxyConfigured, certificateConfigured.
  record.update(codexEnvironmentSummary(world));
  return record;
}

// The file's lines that are not blank, oldest first, each unchanged (a
// carriage return at its end stays). A damaged line is kept, never parsed.
std::deque<std::string_view> keptLines(std::string_view content) {
  std::deque<std::string_view> lines;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const auto line = content.substr(0, end);
    if (!trimSpace(line).empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

// The newest lines that fit both limits, each ended by a line feed.
std::string boundedContent(std::string_view existing, std::string_view line) {
  auto lines = keptLines(existing);
  while (lines.size() > maxLines - 1) lines.pop_front();
  lines.push_back(line);
  std::size_t bytes = 0;
  for (const auto kept : lines) bytes += kept.size() + 1;
  while (lines.size() > 1 && bytes > maxFileBytes) {
    bytes -= lines.front().size() + 1;
    lines.pop_front();
  }
  std::string content;
  content.reserve(bytes);
  for (const auto kept : lines) content.append(kept).push_back('\n');
  return content;
}

// The new content goes to a file beside the log first and then replaces it in
// one step, so that a crash midway never leaves a cut log behind.
void replaceOwnerOnly(const std::filesystem::path& path, std::string_view content) {
  const auto random = platform::randomBytes(6);
  const std::string suffix = random ? "." + hexDigits(*random) + ".tmp" : ".tmp";
  auto temporary = path;
  temporary += platform::pathFromUTF8(suffix);
  if (platform::writeOwnerOnlyFile(temporary, content) && platform::renameOver(temporary, path)) return;
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  // Where the system refuses the rename (a reader holding the file open on
  // Windows), rewriting the file in place still keeps the log current.
  (void)platform::writeOwnerOnlyFile(path, content);
}

}  // namespace

std::string referenceBytesBucket(std::int64_t bytes) {
  constexpr std::int64_t MiB = 1 << 20;
  if (bytes <= 0) return "0";
  if (bytes <= 1 * MiB) return "up_to_1_mib";
  if (bytes <= 4 * MiB) return "up_to_4_mib";
  if (bytes <= 16 * MiB) return "up_to_16_mib";
  return "over_16_mib";
}

void persistGenerationDiagnostic(const world& world, const Error& error, std::string_view lastMessage,
                                 std::string_view stderrTail, int exitCode, int imageIndex, int totalCount,
                                 const generationDiagnosticContext& context) {
  const bridgeError* bridge = error.bridge();
  if (bridge == nullptr) return;
  try {
    const std::string line =
        toJSON(diagnosticRecord(world, *bridge, lastMessage, stderrTail, exitCode, imageIndex, totalCount, context));
    if (line.size() > maxLineBytes) return;

    const auto& path = world.places.diagnosticLog;
    if (path.empty()) return;
    if (!platform::createOwnerOnlyDirectories(path.parent_path())) return;
    const auto existing = platform::readFile(path);
    replaceOwnerOnly(path, boundedContent(existing ? std::string_view(*existing) : std::string_view(), line));
  } catch (const std::exception&) {
    // Best effort: a diagnostic that cannot be written is dropped.
  }
}

}  // namespace zcb::codex
