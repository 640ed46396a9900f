#include "platform/registry.h"

#include <algorithm>

#include "platform/win32_text.h"

namespace zcb::platform {

namespace {

using win32::lastErrorText;
using win32::narrow;
using win32::widen;

// Bounds on what a key's list of values may make the caller hold.
constexpr DWORD maxListedValues = 4096;
constexpr DWORD maxListedValueBytes = 64 * 1024;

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

HKEY rootKey(registryRoot root) { return root == registryRoot::localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The machine's keys in the 64-bit view whatever this build is, as the
// 64-bit browsers read them.
REGSAM view(registryRoot root) { return root == registryRoot::localMachine ? KEY_WOW64_64KEY : 0; }

std::string rootName(registryRoot root) {
  return root == registryRoot::localMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\";
}

std::unexpected<Error> failRegistry(std::string_view what, registryRoot root, std::string_view name, LSTATUS status) {
  return failSystem(lastErrorText(std::string(what) + " " + rootName(root) + std::string(name), static_cast<DWORD>(status)));
}

bool absent(LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

std::string_view parentOf(std::string_view name) {
  const auto cut = name.rfind('\\');
  return cut == std::string_view::npos ? std::string_view{} : name.substr(0, cut);
}

LSTATUS openKey(registryRoot root, std::string_view name, REGSAM access, key& k) {
  return ::RegOpenKeyExW(rootKey(root), widen(name).c_str(), 0, access | view(root), k.out());
}

// Opens `name` to read its values: false when it does not exist.
Result<bool> openToRead(registryRoot root, std::string_view name, key& k) {
  const LSTATUS status = openKey(root, name, KEY_QUERY_VALUE, k);
  if (absent(status)) return false;
  if (status != ERROR_SUCCESS) return failRegistry("cannot read", root, name, status);
  return true;
}

// `name` names the key in errors; an empty `valueName` is the default value.
Result<void> setString(const key& k, registryRoot root, std::string_view name, std::string_view valueName,
                       std::string_view value) {
  const auto wideValueName = widen(valueName);
  const auto wide = widen(value);
  const LSTATUS status = ::RegSetValueExW(k.get(), valueName.empty() ? nullptr : wideValueName.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(wide.c_str()),
                                          static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return failRegistry("cannot write", root, name, status);
  return {};
}

bool isEmptyKey(registryRoot root, std::string_view name) {
  key k;
  if (openKey(root, name, KEY_READ, k) != ERROR_SUCCESS) return false;
  DWORD subkeys = 0;
  DWORD values = 0;
  if (::RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return subkeys == 0 && values == 0;
}

LSTATUS deleteKey(registryRoot root, std::string_view name) {
  return ::RegDeleteKeyExW(rootKey(root), widen(name).c_str(), view(root), 0);
}

// The UTF-16 text of a string value's bytes, without its final NULs.
std::wstring textOf(std::wstring value) {
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

}  // namespace

Result<std::optional<std::string>> readRegistryString(registryRoot root, std::string_view name,
                                                      std::string_view valueName) {
  key k;
  const auto opened = openToRead(root, name, k);
  if (!opened || !*opened) return opened ? Result<std::optional<std::string>>(std::nullopt) : fail(opened.error());
  const auto wideValueName = widen(valueName);
  const wchar_t* namePointer = valueName.empty() ? nullptr : wideValueName.c_str();
  // Other installers write paths as REG_EXPAND_SZ too: both are taken, the
  // second with its variables expanded here, as the browsers do.
  constexpr DWORD strings = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD type = 0;
  DWORD bytes = 0;
  LSTATUS status = ::RegGetValueW(k.get(), nullptr, namePointer, strings, &type, nullptr, &bytes);
  if (absent(status)) return std::nullopt;
  if (status != ERROR_SUCCESS) return failRegistry("cannot read", root, name, status);
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  status = ::RegGetValueW(k.get(), nullptr, namePointer, strings, &type, value.data(), &bytes);
  if (status != ERROR_SUCCESS) return failRegistry("cannot read", root, name, status);
  value.resize(bytes / sizeof(wchar_t));
  value = textOf(std::move(value));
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
  return failSystem(lastErrorText("cannot expand " + rootName(root) + std::string(name), ::GetLastError()));
}

Result<std::optional<std::uint32_t>> readRegistryNumber(registryRoot root, std::string_view name,
                                                        std::string_view valueName) {
  key k;
  const auto opened = openToRead(root, name, k);
  if (!opened || !*opened) return opened ? Result<std::optional<std::uint32_t>>(std::nullopt) : fail(opened.error());
  DWORD value = 0;
  DWORD bytes = sizeof(value);
  const LSTATUS status = ::RegGetValueW(k.get(), nullptr, widen(valueName).c_str(), RRF_RT_REG_DWORD, nullptr, &value, &bytes);
  if (absent(status) || status == ERROR_UNSUPPORTED_TYPE) return std::nullopt;
  if (status != ERROR_SUCCESS) return failRegistry("cannot read", root, name, status);
  return value;
}

Result<std::vector<std::pair<std::string, std::string>>> readRegistryStrings(registryRoot root,
                                                                             std::string_view name) {
  std::vector<std::pair<std::string, std::string>> found;
  key k;
  const auto opened = openToRead(root, name, k);
  if (!opened || !*opened) return opened ? Result<decltype(found)>(found) : fail(opened.error());
  DWORD count = 0;
  DWORD longestName = 0;
  DWORD largestData = 0;
  LSTATUS status = ::RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                              &largestData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return failRegistry("cannot read", root, name, status);
  std::wstring valueName(longestName + 1, L'\0');
  std::wstring data(std::min(largestData, maxListedValueBytes) / sizeof(wchar_t) + 1, L'\0');
  for (DWORD index = 0; index < std::min(count, maxListedValues); ++index) {
    DWORD nameLength = static_cast<DWORD>(valueName.size());
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status = ::RegEnumValueW(k.get(), index, valueName.data(), &nameLength, nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &bytes);
    // A value too large for the bound, or one written since the count, is passed over.
    if (status == ERROR_MORE_DATA) continue;
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return failRegistry("cannot read", root, name, status);
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    found.emplace_back(narrow(std::wstring_view(valueName.data(), nameLength)),
                       narrow(textOf(std::wstring(data.data(), bytes / sizeof(wchar_t)))));
  }
  return found;
}

Result<void> writeRegistryDefault(registryRoot root, std::string_view name, std::string_view value) {
  key k;
  const LSTATUS status = ::RegCreateKeyExW(rootKey(root), widen(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_SET_VALUE | view(root), nullptr, k.out(), nullptr);
  if (status != ERROR_SUCCESS) return failRegistry("cannot create", root, name, status);
  return setString(k, root, name, {}, value);
}

Result<bool> updateUserRegistryString(std::string_view name, std::string_view valueName, std::string_view value) {
  constexpr auto root = registryRoot::currentUser;
  key k;
  const LSTATUS status = openKey(root, name, KEY_SET_VALUE, k);
  if (absent(status)) return false;
  if (status != ERROR_SUCCESS) return failRegistry("cannot open", root, name, status);
  if (auto set = setString(k, root, name, valueName, value); !set) return fail(set.error());
  return true;
}

Result<void> deleteRegistryKey(registryRoot root, std::string_view name, std::string_view keep) {
  const LSTATUS status = deleteKey(root, name);
  if (status != ERROR_SUCCESS && !absent(status)) return failRegistry("cannot delete", root, name, status);
  // Parents that only held this key were most likely made with it.
  for (auto parent = parentOf(name); parent.size() > keep.size() && parent.starts_with(keep); parent = parentOf(parent)) {
    if (!isEmptyKey(root, parent) || deleteKey(root, parent) != ERROR_SUCCESS) break;
  }
  return {};
}

}  // namespace zcb::platform
