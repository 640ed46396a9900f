#include "doubao/output.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "base/text.h"
#include "doubao/classify.h"
#include "doubao/errors.h"
#include "doubao/launch.h"
#include "platform/files.h"

namespace zcb::doubao {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds sessionRemovalLimit = 10s;

bool hasTrue(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

const json* objectMember(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? &*found : nullptr;
}

bool failedOutput(const std::optional<json>& object) {
  if (!object) return false;
  if (hasTrue(*object, "is_error")) return true;
  if (const auto* result = objectMember(*object, "result"); result != nullptr && hasTrue(*result, "is_error")) return true;
  const auto type = object->find("type");
  return type != object->end() && type->is_string() && type->get_ref<const std::string&>() == "error";
}

}  // namespace

bool isDoubaoSessionID(std::string_view text) {
  static const RE2 pattern(doubaoSessionIDPattern);
  return text.size() <= maxDoubaoSessionIDLength && RE2::FullMatch(text, pattern);
}

doubaoOutput parseDoubaoOutput(std::string_view standardOutput) {
  doubaoOutput output;
  std::optional<json> last;
  for (const auto untrimmed : textLines(standardOutput)) {
    const auto line = trimSpace(untrimmed);
    if (!line.starts_with('{')) continue;
    json object = parseJSON(line);
    if (!object.is_object()) continue;
    const std::string_view sessionKey = "session_id";
    for (const json* holder : {objectMember(object, "result"), static_cast<const json*>(&object)}) {
      if (holder == nullptr) continue;
      const auto id = holder->find(sessionKey);
      if (id != holder->end() && id->is_string() && isDoubaoSessionID(id->get_ref<const std::string&>())) {
        output.sessionID = id->get<std::string>();
      }
    }
    const auto type = object.find("type");
    const bool isResult = type != object.end() && type->is_string() && type->get_ref<const std::string&>() == "result";
    // Moved, never copied: a copy recurses as deep as the value nests.
    if (isResult) {
      output.object = std::move(object);
    } else {
      last = std::move(object);
    }
  }
  if (!output.object) output.object = std::move(last);
  return output;
}

std::string doubaoResultContent(const std::optional<json>& object) {
  if (!object) return {};
  const auto result = object->find("result");
  if (result == object->end()) return {};
  if (result->is_string()) return result->get<std::string>();
  if (!result->is_object()) return {};
  const auto content = result->find("content");
  return content != result->end() && content->is_string() ? content->get<std::string>() : std::string();
}

doubaoPromptRun runDoubaoPrompt(const ContextPtr& ctx, const world& world, const std::string& path,
                                const progressReporter& progress, const doubaoPromptOptions& options) {
  std::vector<std::string> arguments = {"-C", platform::pathToUTF8(options.directory), "--model", options.model};
  if (!options.effort.empty()) arguments.insert(arguments.end(), {"--effort", options.effort});
  arguments.insert(arguments.end(), {"--permission-mode", "always_allow", "-p", "-", "--output-format", "json"});
  auto command = newDoubaoCommand(world, path, std::move(arguments));
  command.process.workingDirectory = options.directory;
  command.process.standardInput = platform::InputSource::memory(options.prompt);
  const auto capture = captureDoubaoCommand(ctx, std::move(command), &progress, options.heartbeat);

  auto output = parseDoubaoOutput(capture.standardOutput);
  doubaoPromptRun run{.text = doubaoResultContent(output.object),
                      .sessionID = std::move(output.sessionID),
                      .detail = {},
                      .error = doubaoContextError(*ctx)};
  if (run.error) return run;
  if (capture.outputTooLarge) {
    run.error = errorFor(doubaoFailure::badResponse);
    return run;
  }
  if (cannotRunHere(capture)) {
    run.detail = capture.runError ? capture.runError->text() : std::string();
    run.error = errorFor(doubaoFailure::cannotStart);
    return run;
  }
  if (!capture.runError && !failedOutput(output.object)) return run;
  run.detail = capture.standardError + "\n" + run.text + "\n" + capture.standardOutput;
  if (capture.runError) run.detail += "\n" + capture.runError->text();
  run.error = mapDoubaoProcessError(run.detail);
  return run;
}

void cleanupDoubaoSession(const world& world, const std::string& path, std::string_view sessionID) {
  if (!isDoubaoSessionID(sessionID)) return;
  const auto limit = Context::withTimeout(Context::background(), sessionRemovalLimit);
  (void)captureDoubaoCommand(limit, newDoubaoCommand(world, path, {"delete", std::string(sessionID), "--yes"}));
}

Error doubaoFileError(const Error& error) {
  if (error.bridge() != nullptr) return error;
  return errorFor(doubaoFailure::fileError);
}

}  // namespace zcb::doubao
