// The reply of a "doubao-analyze" run: the input is the reply text. An
// accepted reply gives a whole result (a title, both prompts non-blank and
// trimmed, "prompt" the Chinese one, the provider and model named); a reply
// that is one JSON object with both prompts, as the library reads it, is
// that object's result.
#include "base/text.h"
#include "doubao/analyze.h"
#include "fuzz_check.h"

namespace zcb::fuzz {
namespace {

constexpr std::string_view model = "doubao-auto";

// A text member found by exact key, else by a key equal without ASCII case
// (the first in key order); absent or null is empty, another type is none.
std::optional<std::string> member(const json& object, std::string_view key) {
  auto found = object.find(key);
  for (auto i = object.begin(); found == object.end() && i != object.end(); ++i) {
    if (equalFoldASCII(i.key(), key)) found = i;
  }
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool isText(const json& value, std::string_view key) {
  const auto found = value.find(key);
  return found != value.end() && found->is_string();
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  const auto reply = bytesOf(data, size);
  const auto got = doubao::parseDoubaoAnalysis(reply, model);
  if (!got) {
    require(failedWith(got, "doubao_bad_response"), "a reply without the answer is a bad response");
  } else {
    const json& r = *got;
    require(isText(r, "title") && isText(r, "zhPromptFull") && isText(r, "enPromptFull") && isText(r, "prompt"),
            "the result's texts");
    const auto& zh = r["zhPromptFull"].get_ref<const std::string&>();
    const auto& en = r["enPromptFull"].get_ref<const std::string&>();
    const auto& title = r["title"].get_ref<const std::string&>();
    require(!zh.empty() && !en.empty() && isTrimmed(zh) && isTrimmed(en), "both prompts non-blank and trimmed");
    require(!title.empty() && isTrimmed(title), "a trimmed title, or the default one");
    require(r["prompt"] == zh && r["displayPrompts"] == json{{"zhFull", zh}, {"enFull", en}}, "the prompt copies");
    require(r["provider"] == "doubao" && r["model"] == model, "the provider and model");
    require(reply.find('{') != std::string_view::npos, "an answer comes from an object in the reply");
  }

  // A reply that is one object: its own prompts decide.
  const auto trimmed = trimSpace(reply);
  if (!trimmed.starts_with('{') || trimmed.find('\0') != std::string_view::npos) return 0;
  const json whole = libraryParse(trimmed);
  if (!whole.is_object()) return 0;
  const auto title = member(whole, "title");
  const auto zh = member(whole, "zhPromptFull");
  const auto en = member(whole, "enPromptFull");
  if (!title || !zh || !en || trimSpace(*zh).empty() || trimSpace(*en).empty()) return 0;
  require(got.has_value(), "a reply that is one answer object is accepted");
  require((*got)["zhPromptFull"] == std::string(trimSpace(*zh)) && (*got)["enPromptFull"] == std::string(trimSpace(*en)),
          "the prompts of the answer object");
  require(trimSpace(*title).empty() || (*got)["title"] == std::string(trimSpace(*title)), "the title of the answer object");
  return 0;
}
