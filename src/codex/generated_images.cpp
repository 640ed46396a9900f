#include "codex/generated_images.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "base/text.h"
#include "codex/discovery.h"
#include "codex/events.h"
#include "core/config.h"
#include "platform/files.h"

namespace zcb::codex {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view generatedImagesDirectory = "generated_images";
constexpr std::string_view discoveryWindowVariable = "ZARVELO_CODEX_IMAGE_DISCOVERY_TIMEOUT_SECONDS";
constexpr std::string_view lateDiscoveryWindowVariable = "ZARVELO_CODEX_LATE_IMAGE_DISCOVERY_TIMEOUT_SECONDS";
constexpr double discoveryWindowSeconds = 30;
constexpr double lateDiscoveryWindowSeconds = 90;
constexpr double shortestWindowSeconds = 0.2;
// Codex may stamp the file a little before the host's own clock says the turn began.
constexpr nanoseconds startSlack = std::chrono::seconds(2);

constexpr std::array<std::string_view, 4> imageExtensions = {".png", ".jpg", ".jpeg", ".webp"};

nanoseconds readWindow(const environmentEntries& env, std::string_view variable, double fallbackSeconds) {
  const auto value = environmentValue(env, variable);
  std::string_view text = trimSpace(value);
  // from_chars takes no plus sign, but "+5" is an ordinary way to write five.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double seconds = fallbackSeconds;
  if (!text.empty()) {
    double parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && !std::isnan(parsed)) seconds = parsed;
  }
  seconds = std::clamp(seconds, shortestWindowSeconds, fallbackSeconds);
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

// Every image file below `directory`, names in lexical order within each
// directory. Entries that cannot be read are passed over; the walk itself
// never fails. Linked directories are not followed, so a link cycle cannot
// make the walk endless.
template <typename Visit>
void walkImages(const std::filesystem::path& directory, const Visit& visit) {
  auto entries = platform::listDirectory(directory, [](const std::filesystem::path& name) { return isImagePath(name); });
  std::ranges::sort(entries, {}, [](const platform::directoryEntry& entry) -> const auto& { return entry.name.native(); });
  for (const auto& entry : entries) {
    if (entry.isDirectory) {
      walkImages(directory / entry.name, visit);
    } else if (entry.state) {
      visit(directory / entry.name, *entry.state);
    }
  }
}

struct candidate {
  std::filesystem::path path;
  std::int64_t modTime = 0;
};

std::vector<std::filesystem::path> oldestFirst(std::vector<candidate> candidates) {
  std::ranges::stable_sort(candidates, {}, &candidate::modTime);
  std::vector<std::filesystem::path> paths;
  paths.reserve(candidates.size());
  for (auto& found : candidates) paths.push_back(std::move(found.path));
  return paths;
}

}  // namespace

std::filesystem::path generatedImagesRoot(const world& world) {
  return platform::pathFromUTF8(codexHome(world)) / platform::pathFromUTF8(generatedImagesDirectory);
}

bool isImagePath(const std::filesystem::path& path) {
  // On the path's own text: every file of the tree is asked about on every
  // poll, and the extensions are ASCII on every system.
  const auto& text = path.native();
  constexpr auto separator = std::filesystem::path::preferred_separator;
  std::size_t dot = text.size();
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '/' || text[i] == separator) return false;  // no dot in the final element
    if (text[i] == '.') {
      dot = i;
      break;
    }
  }
  const std::size_t length = text.size() - dot;
  return std::ranges::any_of(imageExtensions, [&](std::string_view known) {
    if (known.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = text[dot + i];
      const auto lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
      if (lower != static_cast<unsigned char>(known[i])) return false;
    }
    return true;
  });
}

nanoseconds imageDiscoveryWindow(const environmentEntries& env) {
  return readWindow(env, discoveryWindowVariable, discoveryWindowSeconds);
}

nanoseconds lateImageDiscoveryWindow(const environmentEntries& env) {
  return readWindow(env, lateDiscoveryWindowVariable, lateDiscoveryWindowSeconds);
}

imageSnapshot snapshotGeneratedImages(const std::filesystem::path& root) {
  imageSnapshot snapshot;
  walkImages(root,
             [&](const std::filesystem::path& path, const platform::fileState& state) { snapshot.emplace(path.native(), state); });
  return snapshot;
}

std::vector<std::filesystem::path> collectNewGeneratedImages(const std::filesystem::path& root,
                                                             const imageSnapshot& before,
                                                             std::chrono::system_clock::time_point start) {
  // Compared as "older than start - slack" so that a far-future file time cannot overflow.
  const auto oldest = std::chrono::duration_cast<nanoseconds>(start.time_since_epoch() - startSlack).count();
  std::vector<candidate> candidates;
  walkImages(root, [&](const std::filesystem::path& path, const platform::fileState& state) {
    if (const auto known = before.find(path.native()); known != before.end() && known->second == state) return;
    if (state.modTime < oldest) return;
    candidates.push_back({path, state.modTime});
  });
  return oldestFirst(std::move(candidates));
}

std::vector<std::filesystem::path> collectThreadGeneratedImages(const std::filesystem::path& root,
                                                                std::string_view threadID) {
  // The pattern also keeps the ID from naming anything outside the root.
  if (!isCodexThreadID(threadID)) return {};
  std::vector<candidate> candidates;
  walkImages(root / platform::pathFromUTF8(threadID),
             [&](const std::filesystem::path& path, const platform::fileState& state) {
               candidates.push_back({path, state.modTime});
             });
  return oldestFirst(std::move(candidates));
}

std::vector<std::filesystem::path> waitForGeneratedImages(const ContextPtr& ctx, const imageCollector& collect,
                                                          std::size_t minimum, nanoseconds window) {
  const auto deadline = Context::clock::now() + window;
  imageSnapshot previous;
  while (true) {
    imageSnapshot current;
    std::vector<std::filesystem::path> stable;
    for (auto& path : collect()) {
      const auto state = platform::readFileState(path);
      if (!state || state->size < 1) continue;
      const auto& seen = *state;
      // A file Codex is still writing changes between two looks; only one
      // that two looks agree on is complete.
      const auto before = previous.find(path.native());
      const bool unchanged = before != previous.end() && before->second == seen;
      current.insert_or_assign(path.native(), seen);
      if (unchanged) stable.push_back(std::move(path));
    }
    if (stable.size() >= minimum) return stable;
    const auto remaining = deadline - Context::clock::now();
    if (remaining <= Context::clock::duration::zero()) return stable;
    if (ctx->sleepFor(std::min<Context::clock::duration>(remaining, imagePollInterval))) return {};
    previous = std::move(current);
  }
}

std::vector<std::filesystem::path> waitForNewGeneratedImages(const ContextPtr& ctx, const std::filesystem::path& root,
                                                             const imageSnapshot& before,
                                                             std::chrono::system_clock::time_point start,
                                                             std::size_t minimum, nanoseconds window) {
  return waitForGeneratedImages(
      ctx, [&] { return collectNewGeneratedImages(root, before, start); }, minimum, window);
}

std::vector<std::filesystem::path> waitForThreadGeneratedImages(const ContextPtr& ctx,
                                                                const std::filesystem::path& root,
                                                                std::string_view threadID, std::size_t minimum,
                                                                nanoseconds window) {
  return waitForGeneratedImages(
      ctx, [&] { return collectThreadGeneratedImages(root, threadID); }, minimum, window);
}

}  // namespace zcb::codex
