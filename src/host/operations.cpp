#include "host/operations.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "codex/analyze.h"
#include "codex/generate.h"
#include "codex/status.h"
#include "doubao/analyze.h"
#include "doubao/generate.h"
#include "doubao/status.h"
#include "update/self_update.h"
#include "platform/system.h"

namespace zcb::host {

namespace {

struct capability {
  std::string_view name;
  std::string_view operation;  // the operation that provides it; empty: the protocol itself
};

constexpr std::array<capability, 13> capabilities = {{
    {"status", "status"},
    {"analyzeImage", "analyze"},
    {"generateImage", "generate"},
    {"cancel", ""},
    {"modelCatalog", "status"},
    {"imageChunks", "generate"},
    {"runtimePreflight", "status"},
    {"requestScopedPreflight", "generate"},
    {"selfUpdate", "self-update"},
    {"doubao", "doubao-status"},
    {"doubaoStatus", "doubao-status"},
    {"doubaoAnalyzeImage", "doubao-analyze"},
    {"doubaoGenerateImage", "doubao-generate"},
}};

// A status report: the identity, then the provider's own members.
template <class Provider>
handler statusReport(Provider provider) {
  return [provider](const request& r) -> Result<handlerReply> {
    auto report = provider(r.ctx, r.world);
    if (!report) return fail(report.error());
    json reply = statusIdentity();
    reply.update(*report);
    return reply;
  };
}

template <class Provider>
handler imageResult(Provider provider) {
  return [provider](const request& r) -> Result<handlerReply> {
    auto images = provider(r);
    if (!images) return fail(images.error());
    return std::move(*images);
  };
}

}  // namespace

std::span<const operation> operations() {
  static const std::array<operation, 7> table = {{
      {"status", statusReport(codex::getStatus)},
      {"analyze", codex::handleAnalyze},
      {"generate", imageResult(codex::handleGenerate)},
      {"self-update", update::handleSelfUpdate},
      {"doubao-status", statusReport(doubao::getDoubaoStatus)},
      {"doubao-analyze", doubao::handleDoubaoAnalyze},
      {"doubao-generate", imageResult(doubao::handleDoubaoGenerate)},
  }};
  return table;
}

json bridgeCapabilities(std::span<const operation> served) {
  json object = json::object();
  for (const auto& [name, provider] : capabilities) {
    const auto row = std::ranges::find(served, provider, &operation::name);
    object[name] = provider.empty() || (row != served.end() && row->run);
  }
  return object;
}

json statusIdentity() {
  return {
      {"bridgeVersion", bridgeVersion},
      {"platform", platform::operatingSystem},
      {"protocolVersion", protocolVersion},
      {"minimumCompatibleProtocolVersion", minimumCompatibleProtocolVersion},
      {"minimumExtensionVersion", minimumExtensionVersion},
      {"capabilities", bridgeCapabilities(operations())},
  };
}

}  // namespace zcb::host
