#include "core/classify.h"

#include <re2/re2.h>

namespace zcb {

bool textPattern::foundIn(std::string_view text) const {
  std::call_once(compileOnce_, [this] { compiled_ = std::make_shared<const re2::RE2>(source_); });
  return re2::RE2::PartialMatch(text, *compiled_);
}

}  // namespace zcb
