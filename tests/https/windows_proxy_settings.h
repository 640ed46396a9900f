// The current user's Windows proxy settings, as the system's settings write
// them, for one test: written when made, put back as they were when it ends;
// and what the test proxies saw.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zcb::testing {

struct windowsProxySettings {
  bool autoDetect = false;
  std::string proxy;      // the fixed proxy list, "host:port" or "http=a:1;https=b:2"
  std::string bypass;     // its bypass list
  std::string scriptURL;  // the automatic configuration script

  static windowsProxySettings fixed(std::string proxy, std::string bypass = {}) {
    return {false, std::move(proxy), std::move(bypass), {}};
  }
  // A script, and the fixed proxy that stands behind it.
  static windowsProxySettings script(std::string url, std::string proxy = {}) {
    return {false, std::move(proxy), {}, std::move(url)};
  }
  static windowsProxySettings detection(std::string scriptURL = {}) { return {true, {}, {}, std::move(scriptURL)}; }
};

// The binary value WinHTTP reads: little-endian DWORDs 0x46, a counter and
// the flags (1 direct, 2 fixed proxy, 4 script, 8 detection), then the three
// texts each after its length, then zeros.
inline std::string connectionSettingsValue(const windowsProxySettings& settings) {
  std::string bytes;
  const auto dword = [&](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xff);
  };
  const auto text = [&](const std::string& value) {
    dword(static_cast<std::uint32_t>(value.size()));
    bytes += value;
  };
  dword(0x46);
  dword(1);
  dword(1 | (settings.proxy.empty() ? 0 : 2) | (settings.scriptURL.empty() ? 0 : 4) | (settings.autoDetect ? 8 : 0));
  text(settings.proxy);
  text(settings.bypass);
  text(settings.scriptURL);
  bytes.append(32, '\0');
  return bytes;
}

class scopedProxySettings {
 public:
  explicit scopedProxySettings(const windowsProxySettings& settings) {
#ifdef _WIN32
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_BINARY, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      std::string previous(size, '\0');
      if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_BINARY, nullptr, previous.data(), &size) ==
          ERROR_SUCCESS) {
        previous.resize(size);
        previous_ = std::move(previous);
      }
    }
    write(connectionSettingsValue(settings));
#else
    (void)settings;
#endif
  }
  scopedProxySettings(const scopedProxySettings&) = delete;
  scopedProxySettings& operator=(const scopedProxySettings&) = delete;
  ~scopedProxySettings() {
#ifdef _WIN32
    if (previous_) {
      write(*previous_);
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
    }
#endif
  }

  [[nodiscard]] bool written() const { return written_; }

 private:
#ifdef _WIN32
  static constexpr const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* name = L"DefaultConnectionSettings";

  void write(const std::string& value) {
    written_ = ::RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_BINARY, value.data(),
                                 static_cast<DWORD>(value.size())) == ERROR_SUCCESS;
  }
#endif

  std::optional<std::string> previous_;
  bool written_ = false;
};

// "<port> <method> <target> <credentials>" of each request in the test
// proxies' log (server.py), in order.
inline std::vector<std::string> proxyLogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto record = json::parse(line);
    lines.push_back(std::to_string(record["port"].get<int>()) + " " + record["method"].get<std::string>() + " " +
                    record["target"].get<std::string>() + " " + record["credentials"].get<std::string>());
  }
  return lines;
}

}  // namespace zcb::testing
