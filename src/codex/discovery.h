// Which Codex CLI to start, which home directory it uses, and the
// environment it gets. Each call reads the configuration afresh.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config.h"
#include "core/json.h"
#include "core/world.h"

namespace zcb::codex {

// Never passed to the CLI: it must use its own login, not the host's keys.
inline constexpr std::array<std::string_view, 6> codexCredentialEnvironmentKeys = {
    "CODEX_API_KEY", "CODEX_ACCESS_TOKEN", "CODEX_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_BASE"};

// The absolute path of the executable, or "codex_not_installed".
Result<std::string> resolveCodexBinary(const world& world);

std::string codexHome(const world& world);

environmentEntries codexEnvironment(const world& world);

// {codexPathPinned, codexHomePinned, proxyConfigured, certificateConfigured}
json codexEnvironmentSummary(const world& world);

}  // namespace zcb::codex
