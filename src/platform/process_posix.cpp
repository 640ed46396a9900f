#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/process_impl.h"

namespace zcb::platform {

namespace {

using namespace std::chrono_literals;

// How often the size of a file the child writes is looked at.
constexpr std::chrono::milliseconds fileLookPeriod = 100ms;

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the descriptors handed to the child until it has copied them.
struct ChildEnds {
  int fds[3] = {-1, -1, -1};
  ~ChildEnds() {
    for (int& fd : fds) {
      if (fd > 2) closeFd(fd);
    }
  }
};

class FdInput final : public InputStream {
 public:
  int fd = -1;
  Result<std::size_t> read(std::span<char> buffer) override {
    while (true) {
      const auto got = ::read(fd, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return failSystem(errnoText("read from child"));
    }
  }
};

class FdOutput final : public OutputStream {
 public:
  int fd = -1;
  Result<void> write(std::span<const char> bytes) override {
    while (!bytes.empty()) {
      const auto put = ::write(fd, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return failSystem(errnoText("write to child"));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return {};
  }
};

// A descriptor we drain into memory while waiting, up to its limit.
struct Pump {
  int fd = -1;
  std::size_t limit = 0;
  bool exceeded = false;
  std::string data;
};

// A file the child writes, watched through a descriptor of our own.
struct FileWatch {
  int fd = -1;
  std::uint64_t limit = 0;
};

void ignoreBrokenPipes() {
  // A child that exits without reading its input must not kill the host.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

#ifdef __linux__
// The guardian's own code runs uninstrumented: the sanitizers' bookkeeping
// belongs to the host's threads, and its stack is none of theirs.
#define ZCB_GUARDIAN_CODE __attribute__((no_sanitize("address", "undefined", "thread"), no_stack_protector))

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// The guardian below may share the host's memory, errno included, so its
// system calls leave errno alone.
constexpr bool guardianSharesMemory = true;

ZCB_GUARDIAN_CODE long rawSystemCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                                     long f = 0) {
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}
#else
// Elsewhere, and under ThreadSanitizer (whose clone() would reset its
// bookkeeping in memory the host still uses), the guardian is a fork.
constexpr bool guardianSharesMemory = false;

ZCB_GUARDIAN_CODE long rawSystemCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                                     long f = 0) {
  const long result = ::syscall(number, a, b, c, d, e, f);
  return result < 0 ? -errno : result;
}
#endif

// The parent-death signal reaches only the direct child: a CLI's own helpers
// (a launcher's real program, say) would run on after a host killed outright.
// Nothing in Linux stops a process group when a process dies, so a guardian
// does it: a process made with the host's first child, that holds one end of
// a socket pair and hears of each child group as it starts and as it is done
// with. When the host ends, however it ends, the socket reads as closed and
// the guardian kills the groups still listed, then exits.
//
// It shares the host's memory rather than being a fork of it: a fork would
// copy the host's page tables and make every page the host writes afterwards
// a copy-on-write fault, which costs more than the rest of a short request.
// It runs on a stack of its own, which stays mapped for as long as it runs,
// and touches nothing else of the host's.
class guardian {
 public:
  static void watch(pid_t group) { instance().send('+', group); }
  static void release(pid_t group) { instance().send('-', group); }

 private:
  struct message {
    char change;
    pid_t group;
  };
  static constexpr std::size_t maxGroups = 256;
  static constexpr std::size_t stackBytes = 64 * 1024;

  static guardian& instance() {
    static guardian one;
    return one;
  }

  guardian() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t pid = start(ends[1]);
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      return;
    }
    socket_ = ends[0];
  }

  static pid_t start(int socket) {
    // Started with every signal blocked, it keeps them so: no handler of the
    // host's may run in it.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = -1;
    if constexpr (guardianSharesMemory) {
      void* stack = ::mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (stack != MAP_FAILED) {
        pid = ::clone(entry, static_cast<char*>(stack) + stackBytes, CLONE_VM | SIGCHLD,
                      reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
        if (pid < 0) ::munmap(stack, stackBytes);
      }
    } else {
      pid = ::fork();
      if (pid == 0) guard(socket);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return pid;
  }

  ZCB_GUARDIAN_CODE static int entry(void* socket) {
    guard(static_cast<int>(reinterpret_cast<std::intptr_t>(socket)));
  }

  // Raw system calls on its own stack only.
  [[noreturn]] ZCB_GUARDIAN_CODE static void guard(int socket) {
    // Its own group, so that a signal to the host's group leaves it be, and
    // nothing of the host's open: a pipe held here would never read as closed.
    rawSystemCall(SYS_setpgid, 0, 0);
    if (socket > 0) rawSystemCall(SYS_close_range, 0, socket - 1, 0);
    rawSystemCall(SYS_close_range, socket + 1, ~0U, 0);
    pid_t groups[maxGroups];
    std::size_t count = 0;
    while (true) {
      message got{};
      const long size = rawSystemCall(SYS_recvfrom, socket, reinterpret_cast<long>(&got), sizeof got, 0, 0, 0);
      if (size == -EINTR) continue;
      if (size != static_cast<long>(sizeof got)) break;
      if (got.change == '+' && count < maxGroups) {
        groups[count++] = got.group;
      } else if (got.change == '-') {
        for (std::size_t i = 0; i < count; ++i) {
          if (groups[i] == got.group) {
            groups[i] = groups[--count];
            break;
          }
        }
      }
    }
    for (std::size_t i = 0; i < count; ++i) rawSystemCall(SYS_kill, -groups[i], SIGKILL);
    rawSystemCall(SYS_exit_group, 0);
    __builtin_unreachable();
  }

  void send(char change, pid_t group) const {
    if (socket_ < 0) return;
    const message out{change, group};
    (void)::send(socket_, &out, sizeof out, MSG_NOSIGNAL);
  }

  int socket_ = -1;
};
#endif

// What the child needs between vfork and exec, prepared before it.
struct launch {
  const char* program;
  char* const* argv;
  char* const* envp;
  const int* fds;         // its standard input, output and error
  const char* directory;  // null: ours
  bool ownGroup;
  bool endsWithParent;
  pid_t parent;
  int report;  // where an errno goes when the start fails
};

[[noreturn]] void reportAndExit(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child's side of a start: only calls that are safe between vfork and
// exec. It ends with the host: on Linux the parent's death kills it
// (PR_SET_PDEATHSIG), so a host killed outright leaves no CLI running.
[[noreturn]] void runChild(const launch& l) {
#ifdef __linux__
  if (l.endsWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportAndExit(l.report, errno);
    // The parent may have died before the request was in place.
    if (::getppid() != l.parent) ::_exit(127);
  }
#endif
  if (l.ownGroup && ::setpgid(0, 0) != 0) reportAndExit(l.report, errno);
  for (int target = 0; target < 3; ++target) {
    if (l.fds[target] == target) {
      ::fcntl(target, F_SETFD, 0);
    } else if (::dup2(l.fds[target], target) < 0) {
      reportAndExit(l.report, errno);
    }
  }
  if (l.directory != nullptr && ::chdir(l.directory) != 0) reportAndExit(l.report, errno);
  // Ignored signals (SIGPIPE here) and handlers would otherwise carry over.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.program, l.argv, l.envp);
  reportAndExit(l.report, errno);
}

// Apart from the start itself, so that no local of the caller lives across vfork.
pid_t startChild(const launch& l) {
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(l);
  return pid;
}

}  // namespace

class PosixProcess final : public Process::Impl {
 public:
  ~PosixProcess() override {
    // pid_ stays -1 when the start failed: waitpid(-1) would take any other child's end.
    if (pid_ > 0 && !finished()) {
      stop();
      // A stop action ends the child at the latest when it is done.
      joinStopAction();
      std::lock_guard lock(mu_);
      endTreeAndCollect();
    }
    joinStopAction();
    for (int* fd : {&pidfd_, &wakeRead_, &wakeWrite_, &inputFd_, &out_.fd, &err_.fd, &inputStream_.fd,
                    &outputStream_.fd}) {
      closeFd(*fd);
    }
    for (auto& file : files_) closeFd(file.fd);
  }

  Result<void> start(ProcessSpec& spec) {
    ignoreBrokenPipes();
    grace_ = spec.outputGrace;
    ChildEnds child;
    if (auto ok = prepareInput(spec.standardInput, child.fds[0]); !ok) return ok;
    if (auto ok = prepareOutput(spec.standardOutput, 1, out_, child.fds[1]); !ok) return ok;
    if (auto ok = prepareOutput(spec.standardError, 2, err_, child.fds[2]); !ok) return ok;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return failSystem(errnoText("pipe"));
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];

    std::vector<char*> argv;
    argv.push_back(spec.program.data());
    for (auto& argument : spec.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : spec.environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* directory = spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str();
    ownGroup_ = spec.ownProcessGroup;

    // The child reports a failure before exec through this pipe, which exec
    // closes on success.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return failSystem(errnoText("pipe"));
    const pid_t parent = ::getpid();
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    // No handler of ours may run in the child, which shares our memory until exec.
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = startChild({spec.program.c_str(), argv.data(), envp.data(), child.fds, directory, ownGroup_,
                                  spec.endsWithParent, parent, report[1]});
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(report[1]);
    int childError = 0;
    const bool failed = pid > 0 && ::read(report[0], &childError, sizeof childError) == sizeof childError;
    ::close(report[0]);
    if (pid < 0) {
      errno = forkError;
      return failSystem(errnoText("start " + spec.program));
    }
    if (failed) {
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
      errno = childError;
      return failSystem(errnoText("start " + spec.program));
    }
    pid_ = pid;
#ifdef __linux__
    guarded_ = ownGroup_ && spec.endsWithParent;
    if (guarded_) guardian::watch(pid_);
#endif
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1: fall back to polling
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    return {};
  }

  std::int64_t pid() const override { return pid_; }
  const std::string& standardOutput() const override { return out_.data; }
  const std::string& standardError() const override { return err_.data; }
  std::string takeStandardOutput() override { return std::move(out_.data); }
  OutputStream& input() override { return inputStream_; }
  void closeInput() override { closeFd(inputStream_.fd); }
  InputStream& outputStream() override { return outputStream_; }
  void closeOutputStream() override { closeFd(outputStream_.fd); }

 protected:
  void noteExit() override { peekExit(WNOHANG); }

  void stopTree(bool actionFirst) override {
    if (pid_ <= 0) return;
    if (ownGroup_) {
      ::kill(-pid_, SIGKILL);
    } else if (!actionFirst) {
      ::kill(pid_, SIGKILL);
    }
  }

  void endChild() override {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  void endChildAndWait() override {
    endChild();
    peekExit(0);
  }

  bool drained() override { return out_.fd < 0 && err_.fd < 0; }

  bool overLimit() override {
    if (out_.exceeded || err_.exceeded) return true;
    return std::ranges::any_of(files_, [](const FileWatch& file) {
      struct stat info {};
      return file.fd >= 0 && ::fstat(file.fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > file.limit;
    });
  }

  std::optional<std::chrono::milliseconds> limitLookPeriod() const override {
    if (files_.empty()) return std::nullopt;
    return fileLookPeriod;
  }

  void finishOutput() override {
    closeFd(out_.fd);
    closeFd(err_.fd);
    closeFd(inputFd_);
    for (auto& file : files_) closeFd(file.fd);
    endTreeAndCollect();
  }

  Result<void> block(std::optional<time_point> until) override {
    const auto now = Context::clock::now();
    // Without a pidfd the exit is noticed by polling.
    if (!exited_ && pidfd_ < 0) {
      const auto soon = now + std::chrono::milliseconds(5);
      if (!until || soon < *until) until = soon;
    }
    std::vector<pollfd> fds;
    const auto watch = [&](int fd, short events) {
      if (fd >= 0) fds.push_back({fd, events, 0});
    };
    watch(inputFd_, POLLOUT);
    watch(out_.fd, POLLIN);
    watch(err_.fd, POLLIN);
    if (!exited_) watch(pidfd_, POLLIN);
    watch(wakeRead_, POLLIN);
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return failSystem(errnoText("poll"));
    char drain[64];
    while (::read(wakeRead_, drain, sizeof drain) > 0) {
    }
    feedInput();
    drainPump(out_);
    drainPump(err_);
    return {};
  }

  void wake() override { (void)!::write(wakeWrite_, "x", 1); }

 private:
  Result<void> prepareInput(InputSource& source, int& childEnd) {
    if (source.kind == InputSource::Kind::empty) return openNull(O_RDONLY, childEnd);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return failSystem(errnoText("pipe"));
    childEnd = ends[0];
    if (source.kind == InputSource::Kind::stream) {
      inputStream_.fd = ends[1];
      return {};
    }
    inputData_ = std::move(source.data);
    inputFd_ = ends[1];
    ::fcntl(inputFd_, F_SETFL, O_NONBLOCK);
    if (inputData_.empty()) closeFd(inputFd_);
    return {};
  }

  Result<void> prepareOutput(const OutputSink& sink, int own, Pump& pump, int& childEnd) {
    switch (sink.kind) {
      case OutputSink::Kind::discard:
        return openNull(O_WRONLY, childEnd);
      case OutputSink::Kind::inherit:
        childEnd = own;
        return {};
      case OutputSink::Kind::file:
        childEnd = ::open(sink.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sink.mode);
        if (childEnd < 0) return failSystem(errnoText("create " + sink.path.string()));
        // The child may rename or remove the file; its size is watched through
        // the very file it writes.
        files_.push_back({::fcntl(childEnd, F_DUPFD_CLOEXEC, 3), sink.limit});
        if (files_.back().fd < 0) return failSystem(errnoText("watch " + sink.path.string()));
        return {};
      case OutputSink::Kind::memory:
      case OutputSink::Kind::stream: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return failSystem(errnoText("pipe"));
        childEnd = ends[1];
        if (sink.kind == OutputSink::Kind::stream) {
          outputStream_.fd = ends[0];
        } else {
          pump.fd = ends[0];
          pump.limit = static_cast<std::size_t>(sink.limit);
          ::fcntl(pump.fd, F_SETFL, O_NONBLOCK);
        }
        return {};
      }
    }
    return failSystem("unknown output sink");
  }

  static Result<void> openNull(int flags, int& fd) {
    fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return failSystem(errnoText("open /dev/null"));
    return {};
  }

  // Notes the exit without reaping: until endTreeAndCollect(), the child's ID
  // and its group's stay taken, so a kill can reach no other process.
  void peekExit(int flags) {
    siginfo_t info{};
    int got;
    do {
      got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags);
    } while (got < 0 && errno == EINTR);
    if (got != 0 || info.si_pid != pid_) return;
    exited_ = true;
    outcome_.exitCode = info.si_code == CLD_EXITED ? info.si_status : -1;
    closeFd(pidfd_);
    // Nobody is left to read the rest of the input.
    closeFd(inputFd_);
  }

  // Whatever the child started in its group goes with it, then the system
  // may forget the child.
  void endTreeAndCollect() {
    if (collected_) return;
    if (ownGroup_) ::kill(-pid_, SIGKILL);
#ifdef __linux__
    // Before the group's number is free again.
    if (guarded_) guardian::release(pid_);
#endif
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    collected_ = true;
  }

  void feedInput() {
    while (inputFd_ >= 0 && inputOffset_ < inputData_.size()) {
      const auto put = ::write(inputFd_, inputData_.data() + inputOffset_, inputData_.size() - inputOffset_);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        break;  // the child closed its input: it takes what it wants
      }
      inputOffset_ += static_cast<std::size_t>(put);
    }
    closeFd(inputFd_);
  }

  static void drainPump(Pump& pump) {
    char buffer[65536];
    while (pump.fd >= 0) {
      const auto got = ::read(pump.fd, buffer, sizeof buffer);
      if (got > 0) {
        const auto room = pump.limit - pump.data.size();
        if (static_cast<std::size_t>(got) > room) {
          // What fits is kept; the child is stopped for the rest.
          pump.data.append(buffer, room);
          pump.exceeded = true;
          closeFd(pump.fd);
          return;
        }
        pump.data.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(pump.fd);
      } else if (errno == EAGAIN) {
        return;
      }
    }
  }

  pid_t pid_ = -1;
  bool collected_ = false;
  Pump out_;
  Pump err_;
  std::vector<FileWatch> files_;
  FdOutput inputStream_;
  FdInput outputStream_;
  bool ownGroup_ = true;
  bool guarded_ = false;
  int pidfd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int inputFd_ = -1;
  std::string inputData_;
  std::size_t inputOffset_ = 0;
};

Result<std::unique_ptr<Process::Impl>> startProcess(ProcessSpec& spec) {
  auto process = std::make_unique<PosixProcess>();
  if (auto ok = process->start(spec); !ok) return fail(ok.error());
  return process;
}

}  // namespace zcb::platform
