// Which Codex CLI to start, which home directory it uses, and the
// environment it gets. Each call reads the configuration file afresh.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config.h"
#include "core/json.h"

namespace zcb::codex {

// Never passed to the CLI: it must use its own login, not the host's keys.
inline constexpr std::array<std::string_view, 6> codexCredentialEnvironmentKeys = {
    "CODEX_API_KEY", "CODEX_ACCESS_TOKEN", "CODEX_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_BASE"};

// The absolute path of the executable, or "codex_not_installed".
Result<std::string> resolveCodexBinary();

std::string codexHome();

environmentEntries codexEnvironment();

// {codexPathPinned, codexHomePinned, proxyConfigured, certificateConfigured}
json codexEnvironmentSummary();

}  // namespace zcb::codex
