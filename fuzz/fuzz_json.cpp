// parseJSON and its fast path. The first byte picks the length from which a
// string literal counts as long (small limits send every literal through the
// fast path; 4096 is parseJSON's own); the rest is the text. Against the
// library's own parse of the same text (invalid UTF-8 repaired the same way,
// and, where the library refuses it, lone surrogate escapes and numbers
// beyond a double's range mended): both refuse, or both give the same
// document; mending never touches a text the library accepts, and leaves one
// the library accepts or refuses for another reason. A text with a NUL byte
// is always refused. Long values that `wanted` declines read as empty strings
// and nothing else changes.
#include <array>

#include "base/text.h"
#include "fuzz_check.h"

namespace zcb::fuzz {
namespace {

constexpr std::array<std::size_t, 12> limits = {1, 2, 3, 4, 5, 8, 16, 32, 64, 128, 4096, 1u << 20};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `declined` is `full` with some strings emptied: the same shape, keys and
// scalars, and each string equal or empty.
bool emptiedOnly(const json& declined, const json& full) {
  std::vector<std::pair<const json*, const json*>> todo = {{&declined, &full}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type()) return false;
    if (x->is_object() || x->is_array()) {
      if (x->size() != y->size()) return false;
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (x->is_object() && i.key() != j.key()) return false;
        todo.emplace_back(&*i, &*j);
      }
    } else if (x->is_string()) {
      if (!x->get_ref<const std::string&>().empty() && *x != *y) return false;
    } else if (!sameJSON(*x, *y)) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  if (size == 0) return 0;
  const std::size_t limit = limits[data[0] % limits.size()];
  const auto text = bytesOf(data + 1, size - 1);

  const json got = parseJSONSkippingLongStrings(text, limit);
  if (text.find('\0') != std::string_view::npos) {
    require(got.is_discarded(), "a text with a NUL byte is refused");
    require(parseJSON(text).is_discarded(), "a text with a NUL byte is refused by parseJSON");
    return 0;
  }
  const json want = libraryParse(text);
  const std::string repaired = isValidUTF8(text) ? std::string(text) : toValidUTF8(text);
  if (const auto mended = withinLibraryLimits(repaired)) {
    require(!withinLibraryLimits(*mended), "a mended text needs no more mending");
  }
  require(got.is_discarded() == want.is_discarded(), "the fast path accepts what the library accepts");
  require(want.is_discarded() || sameJSON(got, want), "the fast path gives the library's document");

  const json declined = parseJSONSkippingLongStrings(text, limit, [](jsonPath) { return false; });
  require(declined.is_discarded() == want.is_discarded(), "declining long values changes no verdict");
  require(want.is_discarded() || emptiedOnly(declined, want), "declined long values only read as empty");

  // A whole object or array ends where jsonValueEnd says (mending shifts no bracket).
  if (want.is_object() || want.is_array()) {
    std::size_t begin = 0;
    while (isSpace(text[begin])) ++begin;
    std::size_t end = text.size();
    while (isSpace(text[end - 1])) --end;
    require(jsonValueEnd(text, begin) == end, "jsonValueEnd finds the end of a whole value");
  }
  return 0;
}
