/*
 * Answers questions about the process from the C environment, /proc and the user database, and
 * passes two requests on to the kernel: huge pages for a buffer, and end signals routed to one
 * waiting thread. The signal part depends on order, since only threads started after it inherit
 * the blocked mask.
 */
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/system.h"

extern char** environ;

namespace zcb::platform {

std::vector<std::string> environmentList() {
  std::vector<std::string> list;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) list.emplace_back(*entry);
  return list;
}

void setEnvironmentVariable(std::string_view name, std::string_view value) {
  const std::string key(name);
  if (value.empty()) {
    ::unsetenv(key.c_str());
  } else {
    ::setenv(key.c_str(), std::string(value).c_str(), 1);
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

Result<std::string> executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return failSystem("executable path: " + error.message());
  return path.string();
}

Result<std::string> homeDirectory() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::string(entry->pw_dir);
  }
  return failSystem("home directory: $HOME is not set");
}

void adviseLargeBuffer(char* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the buffer can be advised.
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  // The start is rounded up and the end down to 2 MiB: 6 MiB of data at address 3 MiB gives 4 to 8
  // MiB, while 1 MiB there gives an empty range and no call.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(hugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void onEndRequested(std::function<void()> handler) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // sigwait needs the signals blocked, and this thread inherits that mask. It waits once, so the
  // handler runs at most once; later end signals stay pending.
  std::thread([ending, handler = std::move(handler)] {
    int received = 0;
    if (::sigwait(&ending, &received) == 0) handler();
  }).detach();
}

}  // namespace zcb::platform
