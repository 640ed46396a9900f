#include "codex/events.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "base/text.h"
#include "core/inputs.h"
#include "core/json.h"

namespace zcb::codex {

namespace {

constexpr std::array<std::string_view, 7> knownEventTypes = {
    "thread.started", "turn.started", "turn.completed", "turn.failed", "item.started", "item.completed", "error"};
// Event texts the summary never reads (agent messages, command output) are
// often this long or longer; the parser skips such literals.
constexpr std::size_t longEventString = 128;

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string textOf(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return payloadText(found == object.end() ? nullptr : &*found);
}

void countUpTo(std::map<std::string, int>& counts, const std::string& key) {
  auto& count = counts[key];
  if (count < maxEventCount) ++count;
}

void addError(codexEventSummary& summary, std::string text) {
  std::erase(text, '\0');
  const auto trimmed = trimSpace(text);
  if (trimmed.empty() || summary.Errors.size() >= maxEventErrors) return;
  summary.Errors.push_back(truncate(trimmed, maxEventErrorCodePoints));
}

// The members whose text the summary may take: everything under `type`,
// `thread_id`, `message` and `error`, and under `item`'s `type` and `message`.
bool readByTakeEvent(jsonPath path) {
  if (path.empty()) return false;
  if (path[0] == "type" || path[0] == "thread_id" || path[0] == "message" || path[0] == "error") return true;
  return path[0] == "item" && path.size() >= 2 && (path[1] == "type" || path[1] == "message");
}

void takeEvent(codexEventSummary& summary, const json& event) {
  const std::string type(trimSpace(textOf(event, "type")));
  const bool known = std::ranges::find(knownEventTypes, type) != knownEventTypes.end();
  countUpTo(summary.EventCounts, known ? type : "other");

  const bool itemEvent = type == "item.started" || type == "item.completed";
  const auto item = event.find("item");
  const bool hasItem = item != event.end() && item->is_object();
  if (itemEvent && hasItem) {
    const std::string kind(trimSpace(textOf(*item, "type")));
    const bool started = type == "item.started";
    if (kind == "image_generation" || kind == "image_generation_call") {
      countUpTo(summary.ItemLifecycleCounts, started ? "imageGenerationStarted" : "imageGenerationCompleted");
    } else if (kind == "tool_call" || kind == "mcp_tool_call" || kind == "dynamic_tool_call") {
      countUpTo(summary.ItemLifecycleCounts, started ? "toolStarted" : "toolCompleted");
    }
  }

  if (type == "thread.started") {
    const std::string id(trimSpace(textOf(event, "thread_id")));
    if (isCodexThreadID(id)) summary.ThreadID = id;
    return;
  }
  if (type == "error" || type == "turn.failed") {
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

}  // namespace

bool isCodexThreadID(std::string_view text) {
  static const RE2 pattern(codexThreadIDPattern);
  return RE2::PartialMatch(text, pattern);
}

codexEventSummary readCodexEventSummary(const std::filesystem::path& log, std::size_t windowBytes) {
  codexEventSummary summary;
  std::ifstream in(log, std::ios::binary);
  if (!in) return summary;
  // A short log is read whole in one go, into a buffer of its own size.
  std::error_code error;
  const auto size = std::filesystem::file_size(log, error);
  const std::size_t window = std::max<std::size_t>(windowBytes, 1);
  const std::size_t smallest = std::min<std::size_t>(4096, window);
  const std::size_t chunk = error ? window : std::clamp<std::size_t>(size + 1, smallest, window);

  // A window over the file: whole values are taken from its front; a value
  // cut by the window's end waits for the next read.
  std::string buffer;
  std::size_t pos = 0;
  bool atEnd = false;
  while (true) {
    while (pos < buffer.size() && isSpaceByte(buffer[pos])) ++pos;
    std::size_t end = std::string_view::npos;
    if (pos < buffer.size()) {
      const std::string_view rest(buffer.data() + pos, buffer.size() - pos);
      if (std::string_view("null").starts_with(rest.substr(0, 4))) {
        // null reads as an object without members; a cut "nu" waits for more
        end = rest.size() >= 4 ? pos + 4 : std::string_view::npos;
      } else if (rest.front() != '{') {
        return summary;  // not an object: the stream ends here
      } else {
        end = jsonValueEnd(buffer, pos);
      }
    }
    if (end == std::string_view::npos) {
      if (atEnd) return summary;  // a value cut by the end of the file
      buffer.erase(0, pos);
      pos = 0;
      // Not filled first: a short log then touches only the pages it fills.
      const auto kept = buffer.size();
      buffer.resize_and_overwrite(kept + chunk, [&](char* data, std::size_t) {
        in.read(data + kept, static_cast<std::streamsize>(chunk));
        return kept + static_cast<std::size_t>(in.gcount());
      });
      atEnd = in.gcount() == 0 || in.eof();
      if (atEnd && buffer.empty()) return summary;
      continue;
    }
    const json event =
        parseJSONSkippingLongStrings(std::string_view(buffer.data() + pos, end - pos), longEventString, readByTakeEvent);
    if (event.is_discarded() || !(event.is_object() || event.is_null())) return summary;
    // Both branches are lvalues, so the event is not copied: a copy recurses
    // as deep as the value nests.
    static const json noMembers = json::object();
    takeEvent(summary, event.is_null() ? noMembers : event);
    pos = end;
  }
}

}  // namespace zcb::codex
