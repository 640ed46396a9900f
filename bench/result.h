// The one line per target that bench/run collects into its table, printed
// beside each benchmark's own line for people:
//   RESULT name=<id> value=<number> target=<number> better=lower|higher unit=<unit>
#pragma once

#include <cstdio>

namespace zcb::bench {

enum class better { lower, higher };

inline void printResult(const char* name, double value, double target, better direction, const char* unit) {
  std::printf("RESULT name=%s value=%.4g target=%.4g better=%s unit=%s\n", name, value, target,
              direction == better::lower ? "lower" : "higher", unit);
  std::fflush(stdout);
}

}  // namespace zcb::bench
