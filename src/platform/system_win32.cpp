/*
 * Answers the same questions through the wide Windows calls, turning their text into UTF-8 on the
 * way out and arguments into UTF-16 on the way in. The executable's path takes two steps, first
 * the module's name, then the resolved name of the opened file. An end request arrives as a
 * console event, whose callback reaches the stored handler through a function-local static.
 */
#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "platform/system.h"
#include "platform/win32_text.h"

namespace zcb::platform {

std::vector<std::string> environmentList() {
  std::vector<std::string> list;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return list;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    list.push_back(win32::narrow(text));
    // Entries lie back to back, each with its own terminator, and an empty one ends the block; the
    // extra 1 steps over the terminator.
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return list;
}

void setEnvironmentVariable(std::string_view name, std::string_view value) {
  const auto wideValue = win32::widen(value);
  ::SetEnvironmentVariableW(win32::widen(name).c_str(), value.empty() ? nullptr : wideValue.c_str());
}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

namespace {

std::wstring modulePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    // A result that fills the buffer was cut short, so the size doubles from 260 to 520 and on
    // until the name fits with room to spare.
    if (size < path.size()) {
      path.resize(size);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The path with links and junctions resolved, without the \\?\ prefix.
std::wstring finalPath(const std::wstring& path) {
  win32::handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Resolving is best effort: when the file cannot be opened or named, the unresolved path is
  // still a usable answer.
  if (!file) return path;
  std::wstring resolved(MAX_PATH, L'\0');
  DWORD size = ::GetFinalPathNameByHandleW(file.get(), resolved.data(), static_cast<DWORD>(resolved.size()), 0);
  // When the buffer is too small, the call returns the size it needs instead of the length
  // written, so one retry normally suffices.
  if (size >= resolved.size()) {
    resolved.resize(size + 1);
    size = ::GetFinalPathNameByHandleW(file.get(), resolved.data(), static_cast<DWORD>(resolved.size()), 0);
  }
  if (size == 0 || size >= resolved.size()) return path;
  resolved.resize(size);
  // Dropping 8 characters and putting two backslashes back turns \\?\UNC\server\share into
  // \\server\share. This test must come first, as the shorter prefix below matches such paths too.
  if (resolved.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + resolved.substr(8);
  if (resolved.starts_with(L"\\\\?\\")) return resolved.substr(4);
  return resolved;
}

}  // namespace

Result<std::string> executablePath() {
  const auto path = modulePath();
  if (path.empty()) return failSystem(win32::lastErrorText("executable path"));
  return win32::narrow(finalPath(path));
}

Result<std::string> homeDirectory() {
  const wchar_t* name = L"USERPROFILE";
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  // The size counts the terminator, so 1 means a variable that is set but empty.
  if (size <= 1) return failSystem("home directory: %USERPROFILE% is not set");
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(got);
  return win32::narrow(value);
}

// Large pages need a privilege that the host does not have.
void adviseLargeBuffer(char*, std::size_t) {}

namespace {

// The console callback is a plain function pointer and cannot capture the handler, so both sides
// share it here.
std::function<void()>& endHandler() {
  static std::function<void()> handler;
  return handler;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
  static std::once_flag once;
  // Events arrive on threads of their own; a second one waits here until the first handler call is
  // done, then sleeps as well.
  std::call_once(once, [] { endHandler()(); });
  // The system ends the process when this returns: the request's clean-up
  // gets the few seconds it allows, and the process exits by itself sooner.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void onEndRequested(std::function<void()> handler) {
  // Stored before the callback is registered, or an early event would call an empty function.
  endHandler() = std::move(handler);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace zcb::platform
