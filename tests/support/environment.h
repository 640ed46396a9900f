// Sets variables of the test process for one test and restores them after.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "platform/system.h"

namespace zcb::testing {

// Saves the current value of each listed variable, sets the new one, and puts the saved values
// back in the destructor; copying is deleted so that the restore runs once.
class scopedVariables {
 public:
  explicit scopedVariables(std::initializer_list<std::pair<std::string, std::string>> values) {
    // Taken before the loop changes anything, so a name listed twice saves its original value both
    // times.
    const auto before = platform::environmentList();
    for (const auto& [name, value] : values) {
      saved_.emplace_back(name, environmentValue(before, name));
      platform::setEnvironmentVariable(name, value);
    }
  }
  scopedVariables(const scopedVariables&) = delete;
  scopedVariables& operator=(const scopedVariables&) = delete;
  ~scopedVariables() {
    for (const auto& [name, value] : saved_) platform::setEnvironmentVariable(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace zcb::testing
