// UTF-8 inside, UTF-16 at the Windows system boundary. Included only by the
// _win32 implementations.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace zcb::platform::win32 {

// Invalid UTF-8 becomes U+FFFD.
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

inline std::string lastErrorText(std::string_view what, DWORD code = ::GetLastError()) {
  wchar_t* buffer = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = std::string(what) + ": error " + std::to_string(code);
  if (size != 0 && buffer != nullptr) {
    std::wstring_view message(buffer, size);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.remove_suffix(1);
    text += " (" + narrow(message) + ")";
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return text;
}

// Closes a handle once, at the end of its scope or when reset.
class handle {
 public:
  handle() = default;
  explicit handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  handle(handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  handle& operator=(handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { reset(); }

  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  // Gives the handle up to a caller that closes it and checks the outcome.
  [[nodiscard]] HANDLE release() { return std::exchange(h_, nullptr); }
  [[nodiscard]] explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace zcb::platform::win32
