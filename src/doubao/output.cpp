#include "doubao/output.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "base/text.h"
#include "doubao/errors.h"
#include "doubao/launch.h"
#include "platform/files.h"

namespace zcb::doubao {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds sessionRemovalLimit = 10s;

constexpr std::array<std::string_view, 11> optionErrorMarkers = {
    "unknown option",    "unknown argument",  "unknown command",    "unrecognized option", "unrecognized command",
    "unexpected argument", "unexpected option", "unsupported option", "invalid option",      "未知选项",
    "未知命令"};

struct subtypeRow {
  std::vector<std::string_view> any;
  std::string_view subtype;
};

// Order matters: the first row that matches decides.
const std::array<subtypeRow, 5> subtypeRows = {{
    {{"certificate", "cert_has_expired", "unknown issuer", "tls error", "ssl error"}, "certificate"},
    {{"proxy", "tunnel connection failed"}, "proxy"},
    {{"getaddrinfo", "enotfound", "eai_again", "dns error", "no such host", "could not resolve"}, "dns"},
    {{"timeout", "timed out", "etimedout", "deadline exceeded", "超时"}, "timeout"},
    {{"network error", "fetch failed", "connection error", "connection refused", "connection reset", "failed to connect",
      "econnreset", "econnrefused", "enetunreach", "socket hang up"},
     "connection"},
}};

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

// "429" as a status of its own, not digits inside an identifier or a number:
// a session ID or a port holding them says nothing of a usage limit.
bool holdsStatus429(std::string_view text) {
  const auto joins = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.';
  };
  for (auto at = text.find("429"); at != std::string_view::npos; at = text.find("429", at + 1)) {
    const bool before = at > 0 && joins(text[at - 1]);
    const bool after = at + 3 < text.size() && joins(text[at + 3]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

bool isDoubaoSessionID(std::string_view text) {
  static const RE2 pattern(doubaoSessionIDPattern);
  return text.size() <= maxDoubaoSessionIDLength && RE2::FullMatch(text, pattern);
}

bool matchesDoubaoNotLoggedIn(std::string_view text) {
  static const RE2 pattern(doubaoNotLoggedInPattern);
  return RE2::PartialMatch(text, pattern);
}

doubaoOutput parseDoubaoOutput(std::string_view standardOutput) {
  doubaoOutput output;
  std::optional<json> last;
  while (!standardOutput.empty()) {
    const auto end = standardOutput.find('\n');
    const auto line = trimSpace(standardOutput.substr(0, end));
    standardOutput.remove_prefix(end == std::string_view::npos ? standardOutput.size() : end + 1);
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

doubaoPromptRun runDoubaoPrompt(const ContextPtr& ctx, const std::string& path, const progressReporter& progress,
                                const doubaoPromptOptions& options) {
  std::vector<std::string> arguments = {"-C", platform::pathToUTF8(options.directory), "--model", options.model};
  if (!options.effort.empty()) arguments.insert(arguments.end(), {"--effort", options.effort});
  arguments.insert(arguments.end(), {"--permission-mode", "always_allow", "-p", "-", "--output-format", "json"});
  auto command = newDoubaoCommand(path, std::move(arguments));
  command.workingDirectory = options.directory;
  command.input = options.prompt;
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
  if (!capture.runError && !failedOutput(output.object)) return run;
  run.detail = capture.standardError + "\n" + run.text + "\n" + capture.standardOutput;
  if (capture.runError) run.detail += "\n" + capture.runError->text();
  run.error = mapDoubaoProcessError(run.detail);
  return run;
}

bridgeError mapDoubaoProcessError(std::string_view detail) {
  const std::string lowered = toLowerASCII(detail);
  const auto subtype = doubaoNetworkSubtype(lowered);
  if (isDoubaoOptionError(lowered)) return errorFor(doubaoFailure::cliIncompatible);
  if (subtype == "certificate") return newDoubaoNetworkError(subtype);
  if (matchesDoubaoNotLoggedIn(lowered) ||
      containsAny(lowered, {"please log in", "doubao login", "authentication failed", "invalid access token", "请先登录"})) {
    return errorFor(doubaoFailure::notLoggedIn);
  }
  if (containsAny(lowered, {"usage limit", "rate limit", "quota", "too many requests", "resource exhausted", "额度", "限流"}) ||
      holdsStatus429(lowered)) {
    return errorFor(doubaoFailure::usageLimit);
  }
  if (containsAny(lowered, {"model", "模型"}) &&
      containsAny(lowered, {"unavailable", "not available", "not found", "unsupported", "not supported", "invalid",
                            "unknown", "不支持", "不可用", "不存在"})) {
    return errorFor(doubaoFailure::modelUnavailable);
  }
  if (!subtype.empty()) return newDoubaoNetworkError(subtype);
  return errorFor(doubaoFailure::execFailed);
}

std::string_view doubaoNetworkSubtype(std::string_view lowered) {
  for (const auto& row : subtypeRows) {
    if (containsAny(lowered, row.any)) return row.subtype;
  }
  return {};
}

bool isDoubaoOptionError(std::string_view lowered) { return containsAny(lowered, optionErrorMarkers); }

bridgeError newDoubaoNetworkError(std::string_view subtype) {
  auto error = errorFor(doubaoFailure::network);
  error.Subtype = std::string(subtype);
  return error;
}

void cleanupDoubaoSession(const std::string& path, std::string_view sessionID) {
  if (!isDoubaoSessionID(sessionID)) return;
  const auto limit = Context::withTimeout(Context::background(), sessionRemovalLimit);
  (void)captureDoubaoCommand(limit, newDoubaoCommand(path, {"delete", std::string(sessionID), "--yes"}));
}

Error doubaoFileError(const Error& error) {
  if (error.bridge() != nullptr) return error;
  return errorFor(doubaoFailure::fileError);
}

}  // namespace zcb::doubao
