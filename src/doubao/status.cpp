#include "doubao/status.h"

#include <array>

#include "base/text.h"
#include "core/inputs.h"
#include "doubao/classify.h"
#include "doubao/errors.h"
#include "doubao/output.h"

namespace zcb::doubao {

namespace {

constexpr std::string_view noticeMarker = "[cli-chat]";
constexpr std::array<std::string_view, 5> doubaoEfforts = {"low", "medium", "high", "xhigh", "max"};

constexpr std::string_view readyMessage = "豆包 CLI 已登录，基础连接检查通过。";
constexpr std::string_view incompatibleMessage = "豆包 CLI 版本或命令能力不兼容，请更新后重试。";

std::string trimmedText(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? std::string(trimSpace(found->get_ref<const std::string&>()))
                                                     : std::string();
}

const json* member(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

json modelEntry(const json& element, const std::string& id) {
  json efforts = json::array();
  const json* listed = member(element, "efforts");
  if (listed == nullptr || !listed->is_array()) listed = member(element, "reasoning_efforts");
  if (listed != nullptr && listed->is_array()) {
    for (const auto& value : *listed) {
      if (auto effort = doubaoReasoningEffort(&value); !effort.empty()) efforts.push_back(std::move(effort));
    }
  }
  auto preferred = doubaoReasoningEffort(member(element, "default_effort"));
  if (preferred.empty()) preferred = doubaoReasoningEffort(member(element, "default_reasoning_effort"));
  const auto name = trimmedText(element, "name");
  return {
      {"id", id},
      {"name", name.empty() ? id : name},
      {"description", trimmedText(element, "description")},
      {"reasoningEfforts", std::move(efforts)},
      {"defaultReasoningEffort", std::move(preferred)},
  };
}

}  // namespace

doubaoCapture runDoubaoStatusCommand(const ContextPtr& ctx, const world& world, const std::string& path,
                                     std::vector<std::string> arguments, std::chrono::milliseconds limit) {
  return captureDoubaoCommand(Context::withTimeout(ctx, limit), newDoubaoCommand(world, path, std::move(arguments)));
}

std::string doubaoVersionLine(const doubaoCapture& probe) {
  if (probe.runError) return {};
  // The CLI's notices of a newer release may come first.
  const auto notice = [](std::string_view line) { return line.find(noticeMarker) != std::string_view::npos; };
  return firstNonemptyLine(probe.standardOutput + "\n" + probe.standardError, maxVersionCodePoints, notice);
}

json parseDoubaoModels(const std::optional<json>& object) {
  json models = json::array();
  if (!object) return models;
  const auto result = object->find("result");
  if (result == object->end() || !result->is_object()) return models;
  const auto list = result->find("models");
  if (list == result->end() || !list->is_array()) return models;
  static const json empty = json::object();
  for (const auto& element : *list) {
    const json& entry = element.is_object() ? element : empty;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || !isModelName(id->get_ref<const std::string&>())) continue;
    models.push_back(modelEntry(entry, id->get<std::string>()));
    if (models.size() == maxDoubaoModels) break;
  }
  return models;
}

std::string doubaoReasoningEffort(const json* value) {
  if (value == nullptr || !value->is_string()) return {};
  const auto effort = toLowerASCII(trimSpace(value->get_ref<const std::string&>()));
  return std::ranges::find(doubaoEfforts, effort) != doubaoEfforts.end() ? effort : std::string();
}

Result<json> getDoubaoStatus(const ContextPtr& ctx, const world& world) {
  json report = {
      {"platformSupported", isDoubaoPlatformSupported()},
      {"doubaoInstalled", false},
      {"doubaoVersion", ""},
      {"loggedIn", false},
      {"authMethod", ""},
      {"runtimeCompatible", false},
      {"textSupported", false},
      {"imageGenerationSupported", false},
      {"models", json::array()},
  };
  const auto unusable = [&](doubaoFailure failure) {
    const auto kind = describe(failure);
    report["errorCode"] = kind.code;
    report["message"] = kind.message;
    return report;
  };
  if (!isDoubaoPlatformSupported()) return unusable(doubaoFailure::platformUnsupported);
  const auto path = resolveDoubaoBinary(world);
  if (!path) return unusable(doubaoFailure::notInstalledStatus);
  report["doubaoInstalled"] = true;

  const auto versionProbe = runDoubaoStatusCommand(ctx, world, *path, {"--version"});
  if (versionProbe.outputTooLarge) return fail(errorFor(doubaoFailure::badResponse));
  if (cannotRunHere(versionProbe)) {
    if (auto ended = doubaoContextError(*ctx)) return fail(*ended);
    report["message"] = describe(doubaoFailure::cannotStart).message;
    return report;
  }
  const auto login = runDoubaoStatusCommand(ctx, world, *path, {"auth", "status", "--verify"});
  // A probe stopped for writing without end said nothing that can be trusted.
  if (versionProbe.outputTooLarge || login.outputTooLarge) return fail(errorFor(doubaoFailure::badResponse));
  const auto version = doubaoVersionLine(versionProbe);
  const std::string loginText = login.standardOutput + "\n" + login.standardError;
  const bool loggedIn = !login.runError && !doubaoNotLoggedIn.foundIn(loginText);
  const bool compatible = !version.empty() && !isDoubaoOptionError(toLowerASCII(loginText));
  report["doubaoVersion"] = version;
  report["loggedIn"] = loggedIn;
  report["runtimeCompatible"] = compatible;
  report["textSupported"] = report["imageGenerationSupported"] = loggedIn && compatible;
  if (loggedIn) {
    report["authMethod"] = "Doubao";
    const auto models = runDoubaoStatusCommand(ctx, world, *path, {"model", "list", "--json"});
    if (!models.runError) report["models"] = parseDoubaoModels(parseDoubaoOutput(models.standardOutput).object);
  }
  if (auto ended = doubaoContextError(*ctx)) return fail(*ended);

  report["message"] = !compatible ? incompatibleMessage
                      : loggedIn  ? readyMessage
                                  : describe(doubaoFailure::notLoggedIn).message;
  return report;
}

}  // namespace zcb::doubao
