// What the Doubao CLI prints: the input is its standard output. The reading
// of its JSON lines must match the one made here with the library alone
// (the last "result" line, else the last object line; the last valid session
// ID, the top level's after the result's), and a session ID is always one the
// CLI may be asked to delete. The error mapping and the string collection of
// an export read the same text.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "doubao/generate.h"
#include "doubao/classify.h"
#include "doubao/output.h"
#include "fuzz_check.h"

namespace zcb::fuzz {
namespace {

bool sessionIDByHand(std::string_view id) {
  const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  return std::ranges::all_of(id, [&](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// Values are moved, never copied: a copy recurses as deep as the value nests.
doubao::doubaoOutput outputOf(std::string_view text) {
  doubao::doubaoOutput output;
  std::optional<json> lastResult;
  std::optional<json> last;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with('{') || line.find('\0') != std::string_view::npos) continue;
    json object = libraryParse(line);
    if (!object.is_object()) continue;
    const auto result = object.find("result");
    const json* inner = result != object.end() && result->is_object() ? &*result : nullptr;
    for (const json* holder : {inner, static_cast<const json*>(&object)}) {
      if (holder == nullptr) continue;
      const auto id = holder->find("session_id");
      if (id != holder->end() && id->is_string() && sessionIDByHand(id->get_ref<const std::string&>())) {
        output.sessionID = id->get<std::string>();
      }
    }
    const auto type = object.find("type");
    (type != object.end() && *type == "result" ? lastResult : last) = std::move(object);
  }
  output.object = lastResult ? std::move(lastResult) : std::move(last);
  return output;
}

constexpr std::array<std::string_view, 6> errorCodes = {
    "doubao_cli_incompatible", "doubao_network_error", "doubao_not_logged_in",
    "doubao_usage_limit",      "doubao_model_unavailable", "doubao_exec_failed"};
constexpr std::array<std::string_view, 6> subtypes = {"", "certificate", "proxy", "dns", "timeout", "connection"};

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  const auto text = bytesOf(data, size);

  const auto got = doubao::parseDoubaoOutput(text);
  const auto want = outputOf(text);
  require(got.sessionID == want.sessionID, "the last valid session ID");
  require(got.sessionID.empty() || sessionIDByHand(got.sessionID), "a session ID matches its pattern");
  require(doubao::isDoubaoSessionID(got.sessionID) == !got.sessionID.empty(), "a session ID the removal accepts");
  require(got.object.has_value() == want.object.has_value(), "an object exactly when a line holds one");
  if (got.object) {
    require(got.object->is_object() && sameJSON(*got.object, *want.object), "the result line, else the last object");
    const std::string content = doubao::doubaoResultContent(got.object);
    const auto result = got.object->find("result");
    if (result == got.object->end() || (!result->is_string() && !result->is_object())) {
      require(content.empty(), "no result, no content");
    } else if (result->is_string()) {
      require(content == result->get_ref<const std::string&>(), "a text result is the content");
    }
  }

  const auto error = doubao::mapDoubaoProcessError(text);
  require(std::ranges::find(errorCodes, error.Code) != errorCodes.end(), "a failed run maps to a known code");
  require(std::ranges::find(subtypes, error.Subtype) != subtypes.end(), "and a known subtype");
  const auto strings = doubao::extractDoubaoJSONStrings(text);
  require(strings.size() <= 6 * size + 16, "the strings of an export come from its text");
  return 0;
}
