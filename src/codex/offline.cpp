#include "codex/offline.h"

#include <algorithm>
#include <fstream>

#include "codex/classify.h"
#include "codex/errors.h"
#include "core/json.h"

namespace zcb::codex {

namespace {

constexpr std::string_view signal = "Reconnecting... waiting for network";
// Error reports are short; image events are not, and are never kept whole.
constexpr std::size_t longestLine = 64 * 1024;
constexpr std::size_t keptTexts = 64;
constexpr std::size_t readPerLook = 1 << 20;

}  // namespace

std::optional<bridgeError> offlineWatch::verdict() {
  std::ifstream in(log_, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // Only what was appended: most looks find nothing new.
  const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  if (size <= offset_) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk(std::min<std::uint64_t>(size - offset_, readPerLook), '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
  offset_ += chunk.size();

  bool waiting = false;
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!skipping_) partial_.append(piece);
    if (partial_.size() > longestLine) {
      partial_.clear();
      skipping_ = true;
    }
    if (end == std::string_view::npos) break;
    if (!skipping_) waiting = take(partial_) || waiting;
    partial_.clear();
    skipping_ = false;
  }
  if (!waiting) return std::nullopt;
  auto error = mapCodexProcessError(joinFailureTexts({}, texts_));
  if (error.Code != networkErrorCode) return errorFor(codexFailure::networkConnection);
  return error;
}

bool offlineWatch::take(std::string_view line) {
  std::string text;
  if (!events_) {
    text = line;
  } else {
    if (line.find("error") == std::string_view::npos) return false;
    const auto event = parseJSON(line);
    // An error event, or a completed item that reports an error.
    const auto item = event.is_object() ? event.find("item") : event.end();
    const auto& source = stringMember(event, "type") == "error" || item == event.end() ? event : *item;
    if (stringMember(source, "type") != "error") return false;
    text = stringMember(source, "message");
  }
  if (text.empty()) return false;
  const bool waiting = text.find(signal) != std::string::npos;
  if (texts_.size() == keptTexts) texts_.erase(texts_.begin());
  texts_.push_back(std::move(text));
  return waiting;
}

}  // namespace zcb::codex
