#include "platform/registry.h"

#include "platform/win32_text.h"

namespace zcb::platform {

namespace {

using win32::lastErrorText;
using win32::narrow;
using win32::widen;

class key {
 public:
  key() = default;
  key(const key&) = delete;
  key& operator=(const key&) = delete;
  ~key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  [[nodiscard]] HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

std::unexpected<Error> failRegistry(std::string_view what, std::string_view name, LSTATUS status) {
  return failSystem(lastErrorText(std::string(what) + " " + std::string(name), static_cast<DWORD>(status)));
}

std::string_view parentOf(std::string_view name) {
  const auto cut = name.rfind('\\');
  return cut == std::string_view::npos ? std::string_view{} : name.substr(0, cut);
}

// `name` names the key in errors; an empty `valueName` is the default value.
Result<void> setString(const key& k, std::string_view name, std::string_view valueName, std::string_view value) {
  const auto wideValueName = widen(valueName);
  const auto wide = widen(value);
  const LSTATUS status = ::RegSetValueExW(k.get(), valueName.empty() ? nullptr : wideValueName.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(wide.c_str()),
                                          static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return failRegistry("cannot write", name, status);
  return {};
}

bool isEmptyKey(std::string_view name) {
  key k;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(name).c_str(), 0, KEY_READ, k.out()) != ERROR_SUCCESS) return false;
  DWORD subkeys = 0;
  DWORD values = 0;
  if (::RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return subkeys == 0 && values == 0;
}

}  // namespace

Result<std::optional<std::string>> readUserRegistryString(std::string_view name, std::string_view valueName) {
  const auto wide = widen(name);
  const auto wideValueName = widen(valueName);
  const wchar_t* namePointer = valueName.empty() ? nullptr : wideValueName.c_str();
  // Other installers write paths as REG_EXPAND_SZ too: both are taken, the
  // second with its variables expanded here, as the browsers do.
  constexpr DWORD strings = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD type = 0;
  DWORD bytes = 0;
  LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, wide.c_str(), namePointer, strings, &type, nullptr, &bytes);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return failRegistry("cannot read", name, status);
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  status = ::RegGetValueW(HKEY_CURRENT_USER, wide.c_str(), namePointer, strings, &type, value.data(), &bytes);
  if (status != ERROR_SUCCESS) return failRegistry("cannot read", name, status);
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  if (type != REG_EXPAND_SZ) return narrow(value);

  // The size asked for includes the final NUL; a variable may change between calls.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD needed = ::ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
    if (needed == 0) break;
    std::wstring expanded(needed, L'\0');
    const DWORD got = ::ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed);
    if (got == 0) break;
    if (got <= needed) {
      expanded.resize(got - 1);
      return narrow(expanded);
    }
  }
  return failSystem(lastErrorText("cannot expand " + std::string(name), ::GetLastError()));
}

Result<void> writeUserRegistryDefault(std::string_view name, std::string_view value) {
  key k;
  const LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(name).c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, k.out(), nullptr);
  if (status != ERROR_SUCCESS) return failRegistry("cannot create", name, status);
  return setString(k, name, {}, value);
}

Result<bool> updateUserRegistryString(std::string_view name, std::string_view valueName, std::string_view value) {
  key k;
  const LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(name).c_str(), 0, KEY_SET_VALUE, k.out());
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return failRegistry("cannot open", name, status);
  if (auto set = setString(k, name, valueName, value); !set) return fail(set.error());
  return true;
}

Result<void> deleteUserRegistryKey(std::string_view name, std::string_view keep) {
  const LSTATUS status = ::RegDeleteKeyW(HKEY_CURRENT_USER, widen(name).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) {
    return failRegistry("cannot delete", name, status);
  }
  // Parents that only held this key were most likely made with it.
  for (auto parent = parentOf(name); parent.size() > keep.size() && parent.starts_with(keep); parent = parentOf(parent)) {
    if (!isEmptyKey(parent) || ::RegDeleteKeyW(HKEY_CURRENT_USER, widen(parent).c_str()) != ERROR_SUCCESS) break;
  }
  return {};
}

}  // namespace zcb::platform
