// The host manifest that self-update rewrites. The input's first line is the
// caller's origin (as the browser passes it), its second the request's
// client object, the rest the manifest on disk. The written manifest must
// read back as the same members, and its origins are extension origins
// (checked with their pattern), each once, the manifest's valid ones first,
// then the built-in one, and the caller's only when the browser named it.
#include <re2/re2.h>

#include <algorithm>

#include "fuzz_check.h"
#include "update/manifest.h"

namespace zcb::fuzz {
namespace {

std::string_view takeLine(std::string_view& text) {
  const auto end = text.find('\n');
  const auto line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  static const RE2 originPattern("^chrome-extension://[a-p]{32}/$");
  auto rest = bytesOf(data, size);
  const auto caller = takeLine(rest);
  const json client = parseJSON(takeLine(rest));
  json manifest = parseJSON(rest);
  if (!manifest.is_object()) return 0;

  const auto origins = update::mergeAllowedOrigins(manifest, client, caller);
  for (const auto& origin : origins) {
    require(RE2::FullMatch(origin, originPattern), "every origin is chrome-extension://<32 letters a-p>/");
    require(std::ranges::count(origins, origin) == 1, "every origin once");
  }
  require(std::ranges::count(origins, update::builtInOrigin) == 1, "the built-in origin is there");
  // The manifest's own origins keep their order ahead of the built-in one.
  std::vector<std::string> listed;
  if (const auto list = manifest.find("allowed_origins"); list != manifest.end() && list->is_array()) {
    for (const auto& origin : *list) {
      if (origin.is_string() && RE2::FullMatch(origin.get_ref<const std::string&>(), originPattern) &&
          std::ranges::count(listed, origin.get<std::string>()) == 0) {
        listed.push_back(origin.get<std::string>());
      }
    }
  }
  require(origins.size() >= listed.size() && std::equal(listed.begin(), listed.end(), origins.begin()),
          "the manifest's valid origins first, in their order");
  for (const auto& origin : origins) {
    require(std::ranges::count(listed, origin) == 1 || origin == update::builtInOrigin || origin == caller,
            "no origin but the manifest's, the built-in one and the one the browser named");
  }

  manifest["path"] = "/opt/zarvelo/zarvelo_codex_bridge-0123456789abcdef";
  manifest["allowed_origins"] = origins;
  const std::string written = update::serializeHostManifest(manifest);
  require(written.ends_with("}\n") && written.find_first_of("<>&") == std::string::npos,
          "one line feed at the end, no <, > or & as they are");
  const json back = json::parse(written, nullptr, /*allow_exceptions=*/false);
  require(!back.is_discarded() && sameJSON(back, manifest, integers::sameValue), "the written manifest reads back as the same members");
  return 0;
}
