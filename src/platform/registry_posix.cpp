#include "platform/registry.h"

namespace zcb::platform {

namespace {

std::unexpected<Error> noRegistry() { return failSystem("this system has no registry"); }

}  // namespace

Result<std::optional<std::string>> readUserRegistryString(std::string_view, std::string_view) { return noRegistry(); }
Result<void> writeUserRegistryDefault(std::string_view, std::string_view) { return noRegistry(); }
Result<bool> updateUserRegistryString(std::string_view, std::string_view, std::string_view) { return noRegistry(); }
Result<void> deleteUserRegistryKey(std::string_view, std::string_view) { return noRegistry(); }

}  // namespace zcb::platform
