#include "codex/models.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "codex/probes.h"
#include "core/inputs.h"

namespace zcb::codex {

namespace {

constexpr std::size_t maxNameCodePoints = 120;
constexpr std::size_t maxDescriptionCodePoints = 240;
// The catalogue carries long instruction texts that it never reads; the
// parser skips literals from this length on unless they are read below.
constexpr std::size_t longCatalogString = 256;
constexpr std::array<std::string_view, 6> readMembers = {
    "slug", "display_name", "description", "visibility", "default_reasoning_level", "effort"};

// Generous on purpose: a text member of any of these names, wherever it sits.
bool readByCatalogue(jsonPath path) {
  return !path.empty() &&
         std::ranges::any_of(readMembers, [&](std::string_view name) { return equalFoldASCII(path.back(), name); });
}

processCache<json>& modelCatalogCache() {
  static processCache<json> cache;
  return cache;
}

// One entry of the document; nullopt when a member has the wrong type.
struct catalogEntry {
  std::string slug, displayName, description, visibility, defaultLevel;
  std::vector<std::string> efforts;
};

std::optional<catalogEntry> readEntry(const json& model) {
  catalogEntry entry;
  if (model.is_null()) return entry;
  if (!model.is_object()) return std::nullopt;
  if (!readText(model, "slug", entry.slug) || !readText(model, "display_name", entry.displayName) ||
      !readText(model, "description", entry.description) || !readText(model, "visibility", entry.visibility) ||
      !readText(model, "default_reasoning_level", entry.defaultLevel)) {
    return std::nullopt;
  }
  const json* levels = findMember(model, "supported_reasoning_levels");
  if (levels == nullptr || levels->is_null()) return entry;
  if (!levels->is_array()) return std::nullopt;
  for (const auto& level : *levels) {
    if (!level.is_null() && !level.is_object()) return std::nullopt;
    std::string effort;
    if (!readText(level, "effort", effort)) return std::nullopt;
    entry.efforts.push_back(std::move(effort));
  }
  return entry;
}

}  // namespace

std::optional<json> parseModelCatalog(std::string_view output) {
  const json document = parseJSONSkippingLongStrings(output, longCatalogString, readByCatalogue);
  if (document.is_discarded() || !(document.is_object() || document.is_null())) return std::nullopt;
  json catalogue = json::array();
  const json* models = findMember(document, "models");
  if (models == nullptr || models->is_null()) return catalogue;
  if (!models->is_array()) return std::nullopt;
  // Every entry is decoded before any is judged: one bad member spoils the document.
  std::vector<catalogEntry> entries;
  for (const auto& model : *models) {
    auto entry = readEntry(model);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  for (const auto& entry : entries) {
    if (catalogue.size() == maxCatalogModels) break;
    if (entry.visibility != "list" || !isModelName(entry.slug)) continue;
    json efforts = json::array();
    for (const auto& effort : entry.efforts) {
      if (isSupportedReasoningEffort(effort)) efforts.push_back(effort);
    }
    catalogue.push_back({
        {"id", entry.slug},
        {"name", truncate(trimSpace(entry.displayName), maxNameCodePoints)},
        {"description", truncate(trimSpace(entry.description), maxDescriptionCodePoints)},
        {"reasoningEfforts", std::move(efforts)},
        {"defaultReasoningEffort", isSupportedReasoningEffort(entry.defaultLevel) ? entry.defaultLevel : ""},
    });
  }
  return catalogue;
}

json getModelCatalog(const ContextPtr& ctx, const world& world, const std::string& path) {
  const auto key = codexProcessCacheKey(path);
  // json values are copied whole, so no caller shares data with the cache.
  if (auto cached = modelCatalogCache().find(key)) return std::move(*cached);
  auto output = ran(runStatusCommand(ctx, world, path, {"debug", "models"}));
  if (!output || output->ExitCode != 0) return json::array();
  auto catalogue = parseModelCatalog(output->Stdout);
  if (!catalogue) return json::array();
  modelCatalogCache().store(key, *catalogue);
  return std::move(*catalogue);
}

}  // namespace zcb::codex
