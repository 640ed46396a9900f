// The current user's registry, where Windows browsers look up native-messaging
// hosts. Other systems have none: every call fails there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zcb::platform {

// Keys are paths below HKEY_CURRENT_USER, with backslashes.

// The value `name` of `key` as text, the default value when `name` is
// empty; nullopt when the key or the value is absent.
Result<std::optional<std::string>> readUserRegistryString(std::string_view key, std::string_view name);
inline Result<std::optional<std::string>> readUserRegistryDefault(std::string_view key) {
  return readUserRegistryString(key, {});
}

// Creates `key` and its missing parents and sets its default value.
Result<void> writeUserRegistryDefault(std::string_view key, std::string_view value);

// Sets the text value `name` of `key` where the key exists; where it does
// not, creates nothing and answers false.
Result<bool> updateUserRegistryString(std::string_view key, std::string_view name, std::string_view value);

// Deletes `key` (which must have no subkeys), then each parent below `keep`
// that is left with no values and no subkeys. An absent key is success.
Result<void> deleteUserRegistryKey(std::string_view key, std::string_view keep);

}  // namespace zcb::platform
