#include "core/analysis.h"

#include <string>

#include "base/text.h"

namespace zcb {

std::optional<json> analysisResult(const json& answer, const analysisSource& source) {
  std::string title, zh, en;
  const bool decoded = answer.is_object() && readText(answer, "title", title) && readText(answer, "zhPromptFull", zh) &&
                       readText(answer, "enPromptFull", en);
  const std::string zhPrompt(trimSpace(zh));
  const std::string enPrompt(trimSpace(en));
  if (!decoded || zhPrompt.empty() || enPrompt.empty()) return std::nullopt;
  const std::string shownTitle(trimSpace(title));
  return json{
      {"structuredPrompt", nullptr},
      {"title", shownTitle.empty() ? source.defaultTitle : std::string_view(shownTitle)},
      {"analysis", json::object()},
      {"displayPrompts", {{"zhFull", zhPrompt}, {"enFull", enPrompt}}},
      {"prompt", zhPrompt},
      {"zhPromptFull", zhPrompt},
      {"enPromptFull", enPrompt},
      {"provider", source.provider},
      {"model", source.model},
  };
}

}  // namespace zcb
