// The Codex event summary of a `codex exec --json` log: the input is the
// log. The summary read through the file window and the fast path that skips
// long unread texts must equal the one made here from the whole text, each
// event parsed by the library alone; and it keeps its bounds (a valid thread
// ID or none, at most 20 trimmed error texts of at most 500 code points,
// counts of 1 to 9999 under known names).
//
// An input that opens with a NUL byte (which would end the log at once) is
// placed behind a filler event so that the window's first read ends the
// number of bytes into it that its next two bytes give: values cut by the
// end of a read are put together again. The window is 4 KiB here, not the
// host's 1 MiB: a megabyte per input, on fresh pages each time, held the
// fuzzer to a few hundred inputs a second.
#include <algorithm>
#include <array>
#include <fstream>

#include "base/text.h"
#include "codex/events.h"
#include "core/inputs.h"
#include "fuzz_check.h"
#include "platform/files.h"

namespace zcb::fuzz {
namespace {

using codex::codexEventSummary;

// What the summary reads in one go.
constexpr std::size_t windowBytes = 4096;

constexpr std::array<std::string_view, 7> knownTypes = {"thread.started", "turn.started", "turn.completed",
                                                        "turn.failed",    "item.started", "item.completed", "error"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string textOf(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return payloadText(found == object.end() ? nullptr : &*found);
}

void count(std::map<std::string, int>& counts, const std::string& key) {
  auto& n = counts[key];
  n = std::min(n + 1, codex::maxEventCount);
}

void addError(codexEventSummary& summary, std::string text) {
  std::erase(text, '\0');
  const auto trimmed = trimSpace(text);
  if (trimmed.empty() || summary.Errors.size() >= codex::maxEventErrors) return;
  summary.Errors.push_back(truncate(trimmed, codex::maxEventErrorCodePoints));
}

bool threadIDByHand(std::string_view id) {
  const auto ok = [](char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (!first && (c == '.' || c == '_' || c == '-'));
  };
  if (id.empty() || id.size() > 128 || !ok(id[0], true)) return false;
  return std::ranges::all_of(id.substr(1), [&](char c) { return ok(c, false); });
}

// How each event counts, as the summary is meant to read it.
void take(codexEventSummary& summary, const json& event) {
  const std::string type(trimSpace(textOf(event, "type")));
  count(summary.EventCounts, std::ranges::find(knownTypes, type) != knownTypes.end() ? type : "other");
  const auto item = event.find("item");
  const bool hasItem = item != event.end() && item->is_object();
  if ((type == "item.started" || type == "item.completed") && hasItem) {
    const std::string kind(trimSpace(textOf(*item, "type")));
    const bool started = type == "item.started";
    if (kind == "image_generation" || kind == "image_generation_call") {
      count(summary.ItemLifecycleCounts, started ? "imageGenerationStarted" : "imageGenerationCompleted");
    } else if (kind == "tool_call" || kind == "mcp_tool_call" || kind == "dynamic_tool_call") {
      count(summary.ItemLifecycleCounts, started ? "toolStarted" : "toolCompleted");
    }
  }
  if (type == "thread.started") {
    const std::string id(trimSpace(textOf(event, "thread_id")));
    if (threadIDByHand(id)) summary.ThreadID = id;
  } else if (type == "error" || type == "turn.failed") {
    const auto error = event.find("error");
    if (error != event.end() && error->is_object()) {
      addError(summary, textOf(*error, "message"));
    } else if (error != event.end() && !error->is_null()) {
      addError(summary, payloadText(&*error));
    } else {
      addError(summary, textOf(event, "message"));
    }
  } else if (type == "item.completed" && hasItem && textOf(*item, "type") == "error") {
    addError(summary, textOf(*item, "message"));
  }
}

// The whole log at once: objects (and null, as an empty one) one after the
// other, up to the first value that is not one; behind the filler event
// when `filled`.
codexEventSummary summaryOf(std::string_view log, bool filled) {
  codexEventSummary summary;
  if (filled) count(summary.EventCounts, "turn.started");
  std::size_t pos = 0;
  while (true) {
    while (pos < log.size() && isSpace(log[pos])) ++pos;
    if (pos == log.size()) return summary;
    const std::string_view rest = log.substr(pos);
    std::size_t end;
    if (rest.starts_with("null")) {
      end = pos + 4;
    } else if (rest.front() == '{') {
      end = jsonValueEnd(log, pos);
      if (end == std::string_view::npos) return summary;
    } else {
      return summary;
    }
    const std::string_view piece = log.substr(pos, end - pos);
    if (piece.find('\0') != std::string_view::npos) return summary;
    const json event = libraryParse(piece);
    if (!event.is_object() && !event.is_null()) return summary;
    static const json empty = json::object();
    take(summary, event.is_null() ? empty : event);  // no copy: it would recurse as deep as the event nests
    pos = end;
  }
}

void checkBounds(const codexEventSummary& s) {
  require(s.ThreadID.empty() || threadIDByHand(s.ThreadID), "a thread ID matches its pattern");
  require(s.Errors.size() <= codex::maxEventErrors, "at most 20 error texts");
  for (const auto& e : s.Errors) {
    // Trimmed, then cut: only a text cut at the bound may end in white space.
    const bool cut = codePoints(e) == codex::maxEventErrorCodePoints;
    require(!e.empty() && !startsWithSpace(e) && (cut || !endsWithSpace(e)) && e.find('\0') == std::string::npos,
            "error texts are trimmed, NUL-free");
    require(codePoints(e) <= codex::maxEventErrorCodePoints, "error texts are at most 500 code points");
  }
  for (const auto& [name, n] : s.EventCounts) {
    require(n >= 1 && n <= codex::maxEventCount, "event counts are 1 to 9999");
    require(name == "other" || std::ranges::find(knownTypes, name) != knownTypes.end(), "events have known names");
  }
  require(s.ItemLifecycleCounts.size() == 4, "the four item counts");
}

const std::filesystem::path& logPath() {
  static const auto dir = platform::TempDirectory::create("zarvelo-fuzz-events-");
  static const auto path = dir ? dir->path() / "codex-stdout.log" : std::filesystem::path();
  if (path.empty()) __builtin_trap();
  return path;
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  std::string_view events = bytesOf(data, size);
  const bool filled = size >= 3 && data[0] == 0;
  {
    // Written straight from the input: no copy of it per run.
    std::ofstream out(logPath(), std::ios::binary | std::ios::trunc);
    if (filled) {
      // A filler event whose end lies `into` bytes before the end of the first read.
      const std::string head = "{\"type\":\"turn.started\",\"pad\":\"";
      const std::size_t into =
          (data[1] | std::size_t{data[2]} << 8) % std::min(size - 2, windowBytes - head.size() - 3);
      const std::size_t fill = windowBytes - into - head.size() - 3;
      events.remove_prefix(3);
      out << head << std::string(fill, 'p') << "\"}\n";
    }
    out.write(events.data(), static_cast<std::streamsize>(events.size()));
    if (!out) __builtin_trap();
  }
  const auto got = codex::readCodexEventSummary(logPath(), windowBytes);
  checkBounds(got);
  // The filler counts once; the library would take long to copy its text.
  const auto want = summaryOf(events, filled);
  require(got.ThreadID == want.ThreadID, "the thread ID of the whole log");
  require(got.Errors == want.Errors, "the error texts of the whole log");
  require(got.EventCounts == want.EventCounts, "the event counts of the whole log");
  require(got.ItemLifecycleCounts == want.ItemLifecycleCounts, "the item counts of the whole log");
  return 0;
}
