// The Windows registry, where Windows browsers look up native-messaging
// hosts and their policies: the current user's hive and the machine's (the
// 64-bit view, which 64-bit browsers read). Other systems have none: every
// call fails there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zcb::platform {

enum class registryRoot { currentUser, localMachine };

// Keys are paths below the root, with backslashes.

// The value `name` of `key` as text, the default value when `name` is
// empty; nullopt when the key or the value is absent.
Result<std::optional<std::string>> readRegistryString(registryRoot root, std::string_view key, std::string_view name);

// The REG_DWORD value `name` of `key`; nullopt when the key or the value is
// absent or the value is of another type.
Result<std::optional<std::uint32_t>> readRegistryNumber(registryRoot root, std::string_view key,
                                                        std::string_view name);

// The named text values of `key` as (name, text), in the registry's order;
// values of other types are left out. Empty when the key is absent.
Result<std::vector<std::pair<std::string, std::string>>> readRegistryStrings(registryRoot root, std::string_view key);

// Creates `key` and its missing parents and sets its default value.
Result<void> writeRegistryDefault(registryRoot root, std::string_view key, std::string_view value);

// Deletes `key` (which must have no subkeys), then each parent below `keep`
// that is left with no values and no subkeys. An absent key is success.
Result<void> deleteRegistryKey(registryRoot root, std::string_view key, std::string_view keep);

// Sets the text value `name` of `key` where the key exists; where it does
// not, creates nothing and answers false.
Result<bool> updateUserRegistryString(std::string_view key, std::string_view name, std::string_view value);

// The current user's hive, as most callers want it.
inline Result<std::optional<std::string>> readUserRegistryString(std::string_view key, std::string_view name) {
  return readRegistryString(registryRoot::currentUser, key, name);
}
inline Result<std::optional<std::string>> readUserRegistryDefault(std::string_view key) {
  return readRegistryString(registryRoot::currentUser, key, {});
}
inline Result<void> writeUserRegistryDefault(std::string_view key, std::string_view value) {
  return writeRegistryDefault(registryRoot::currentUser, key, value);
}
inline Result<void> deleteUserRegistryKey(std::string_view key, std::string_view keep) {
  return deleteRegistryKey(registryRoot::currentUser, key, keep);
}

}  // namespace zcb::platform
