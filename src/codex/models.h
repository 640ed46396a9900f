// The models the user's Codex account can pick, from `codex debug models`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "core/json.h"
#include "core/world.h"

namespace zcb::codex {

inline constexpr std::size_t maxCatalogModels = 50;

// The listed models, at most 50; an empty array on any failure. Cached per
// executable; every call gets its own copy.
json getModelCatalog(const ContextPtr& ctx, const world& world, const std::string& path);

// The catalogue from the command's standard output, or nullopt when it is not
// one JSON document of the expected shape.
std::optional<json> parseModelCatalog(std::string_view output);

}  // namespace zcb::codex
