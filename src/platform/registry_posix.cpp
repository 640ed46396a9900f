#include "platform/registry.h"

namespace zcb::platform {

namespace {

std::unexpected<Error> noRegistry() { return failSystem("this system has no registry"); }

}  // namespace

Result<std::optional<std::string>> readRegistryString(registryRoot, std::string_view, std::string_view) {
  return noRegistry();
}
Result<std::optional<std::uint32_t>> readRegistryNumber(registryRoot, std::string_view, std::string_view) {
  return noRegistry();
}
Result<std::vector<std::pair<std::string, std::string>>> readRegistryStrings(registryRoot, std::string_view) {
  return noRegistry();
}
Result<void> writeRegistryDefault(registryRoot, std::string_view, std::string_view) { return noRegistry(); }
Result<bool> updateUserRegistryString(std::string_view, std::string_view, std::string_view) { return noRegistry(); }
Result<void> deleteRegistryKey(registryRoot, std::string_view, std::string_view) { return noRegistry(); }

}  // namespace zcb::platform
