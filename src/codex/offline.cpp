#include "codex/offline.h"

#include <algorithm>
#include <fstream>

#include "codex/classify.h"
#include "codex/errors.h"
#include "base/text.h"
#include "core/json.h"

namespace zcb::codex {

namespace {

constexpr std::string_view signal = "Reconnecting... waiting for network";
// Error reports are short; image events are not, and are never kept whole.
constexpr std::size_t longestLine = 64 * 1024;
constexpr std::size_t keptTexts = 64;
constexpr std::size_t readPerLook = 1 << 20;

}  // namespace

std::optional<bridgeError> offlineWatch::verdict(clock::time_point now) {
  std::ifstream in(log_, std::ios::binary | std::ios::ate);
  // Only what was appended: most looks find nothing new.
  const auto size = in ? static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0)) : 0;
  std::string chunk;
  if (size > offset_) {
    in.seekg(static_cast<std::streamoff>(offset_));
    chunk.assign(std::min<std::uint64_t>(size - offset_, readPerLook), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    offset_ += chunk.size();
  }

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
    // A line too long to be a report is progress: an image, a message.
    const auto kind = skipping_ ? lineKind::progress : take(partial_);
    if (kind == lineKind::progress) waitingSince_.reset();
    if (kind == lineKind::waiting && !waitingSince_) waitingSince_ = now;
    partial_.clear();
    skipping_ = false;
  }
  if (!waitingSince_ || now - *waitingSince_ < grace_) return std::nullopt;
  auto error = mapCodexProcessError(joinFailureTexts({}, texts_));
  if (error.Code != networkErrorCode) return errorFor(codexFailure::networkConnection);
  return error;
}

offlineWatch::lineKind offlineWatch::take(std::string_view line) {
  std::string text;
  if (!events_) {
    // The CLI's log lines ("... ERROR codex_...: failed to refresh") go on
    // while it waits; they report, they are no progress.
    if (line.find("ERROR") == std::string_view::npos && line.find("WARN") == std::string_view::npos) {
      return trimSpace(line).empty() ? lineKind::report : lineKind::progress;
    }
    text = line;
  } else {
    if (line.find("error") == std::string_view::npos) return lineKind::progress;
    const auto event = parseJSON(line);
    if (!event.is_object()) return lineKind::report;
    // An error event, or a completed item that reports an error.
    const auto item = event.find("item");
    const auto& source = stringMember(event, "type") == "error" || item == event.end() ? event : *item;
    if (stringMember(source, "type") != "error") return lineKind::progress;
    text = stringMember(source, "message");
  }
  if (text.empty()) return lineKind::report;
  const bool waiting = text.find(signal) != std::string::npos;
  if (texts_.size() == keptTexts) texts_.erase(texts_.begin());
  texts_.push_back(std::move(text));
  return waiting ? lineKind::waiting : lineKind::report;
}

}  // namespace zcb::codex
