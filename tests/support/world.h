// A world for one test: the test process's environment with some variables
// set or (given empty) removed, as a host started with that environment would
// see it, without touching the process's own.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "core/world.h"
#include "platform/files.h"
#include "platform/system.h"

namespace zcb::testing {

using variableChanges = std::initializer_list<std::pair<std::string, std::string>>;

inline environmentEntries environmentWith(variableChanges changes,
                                          environmentEntries env = platform::environmentList()) {
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      const std::string_view names[] = {name};
      env = removeEnvironmentValues(env, names);
    } else {
      env = setEnvironmentValue(env, name, value);
    }
  }
  return env;
}

// The home directory is the one the environment names (HOME, USERPROFILE on
// Windows); nothing is configured unless `configuration` names a file.
inline world worldWith(variableChanges changes = {}, configSource configuration = {}) {
  auto env = environmentWith(changes);
  auto home = environmentValue(env, platform::windowsBuild ? "USERPROFILE" : "HOME");
  auto executable = platform::executablePath();
  return makeWorld(std::move(env), std::move(home), platform::pathFromUTF8(executable.value_or(std::string())),
                   std::move(configuration));
}

}  // namespace zcb::testing
