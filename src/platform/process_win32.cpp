#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/command_line.h"
#include "platform/process_impl.h"
#include "platform/win32_text.h"

namespace zcb::platform {

namespace {

using win32::handle;

// Serialises the window in which a child's ends are inheritable, so that no
// other child started by this process picks them up and holds a pipe open.
std::mutex spawnMutex;

// A program that misses a system library would show a dialog and wait for a
// click that never comes; in this mode its start fails at once instead, and a
// crash asks no one either. Children inherit the mode.
void failCriticalErrorsAtOnce() {
  static const bool set = [] {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    return true;
  }();
  (void)set;
}

// Given a batch file, CreateProcessW runs the interpreter on the host's own
// command line, which it parses: "&" in a path or an argument would start
// another program. Batch files go through core/launch.h's interpreter path.
bool isBatchFile(std::string_view program) {
  const auto extension = toLowerASCII(fileExtension(program));
  return extension == ".cmd" || extension == ".bat";
}

class HandleInput final : public InputStream {
 public:
  handle h;
  Result<std::size_t> read(std::span<char> buffer) override {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (::ReadFile(h.get(), buffer.data(), want, &got, nullptr)) return got;
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return failSystem(win32::lastErrorText("read from child", error));
  }
};

class HandleOutput final : public OutputStream {
 public:
  handle h;
  Result<void> write(std::span<const char> bytes) override {
    while (!bytes.empty()) {
      DWORD put = 0;
      const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!::WriteFile(h.get(), bytes.data(), want, &put, nullptr)) {
        return failSystem(win32::lastErrorText("write to child"));
      }
      bytes = bytes.subspan(put);
    }
    return {};
  }
};

// Output collected by reader threads. Shared with them, so that a thread
// still blocked on a pipe held by a grandchild outlives the Process safely.
struct Collected {
  std::mutex mu;
  std::string out;
  std::string err;
  int reading = 0;
  bool exceeded = false;  // a reader stopped at its limit
  handle drained{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set when reading hits 0
  handle wake{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};     // ends a wait of the Process
};

// Reads until the end or the limit: what fits is kept, and the pipe closes
// on the rest.
void collect(std::shared_ptr<Collected> shared, handle pipe, std::string Collected::*into, std::size_t limit) {
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    std::lock_guard lock(shared->mu);
    auto& data = shared.get()->*into;
    const auto room = limit - data.size();
    if (got > room) {
      data.append(buffer, room);
      shared->exceeded = true;
      ::SetEvent(shared->wake.get());
      break;
    }
    data.append(buffer, got);
  }
  std::lock_guard lock(shared->mu);
  if (--shared->reading == 0) ::SetEvent(shared->drained.get());
}

Result<handle> openNull(DWORD access) {
  handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) return failSystem(win32::lastErrorText("open NUL"));
  return h;
}

// A pipe whose ends are both private to this process for now.
Result<std::pair<handle, handle>> makePipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return failSystem(win32::lastErrorText("pipe"));
  return std::pair{handle(read), handle(write)};
}

std::wstring environmentBlock(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const auto& entry : environment) {
    block += win32::widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

class Win32Process final : public Process::Impl {
 public:
  ~Win32Process() override {
    if (!finished() && process_) {
      stop();
      // A stop action ends the child at the latest when it is done.
      joinStopAction();
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
    joinStopAction();
  }

  Result<void> start(ProcessSpec& spec) {
    grace_ = spec.outputGrace;
    handle childEnds[3];
    if (auto ok = prepareInput(spec.standardInput, childEnds[0]); !ok) return ok;
    if (auto ok = prepareOutput(spec.standardOutput, STD_OUTPUT_HANDLE, &Collected::out, childEnds[1]); !ok) return ok;
    if (auto ok = prepareOutput(spec.standardError, STD_ERROR_HANDLE, &Collected::err, childEnds[2]); !ok) return ok;
    if (!collected_->wake || !collected_->drained) return failSystem(win32::lastErrorText("create event"));

    if (isBatchFile(spec.program)) return failSystem("start " + spec.program + ": a batch file is no program");
    failCriticalErrorsAtOnce();
    auto commandLine = win32::widen(windowsCommandLine(spec.program, spec.arguments));
    auto environment = environmentBlock(spec.environment);
    const auto program = win32::widen(spec.program);

    SIZE_T attributeSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<char> attributeStorage(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
      return failSystem(win32::lastErrorText("attribute list"));
    }
    HANDLE inherited[3] = {childEnds[0].get(), childEnds[1].get(), childEnds[2].get()};
    ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION info{};
    BOOL created = FALSE;
    DWORD error = 0;
    {
      std::lock_guard lock(spawnMutex);
      for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      created = ::CreateProcessW(
          program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
          CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
          environment.data(), spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str(),
          &startup.StartupInfo, &info);
      error = ::GetLastError();
      for (auto& end : childEnds) end.reset();
    }
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return failSystem(win32::lastErrorText("start " + spec.program, error));
    process_.reset(info.hProcess);
    handle thread(info.hThread);
    pid_ = info.dwProcessId;

    if (spec.ownProcessGroup) {
      // A Job Object holds the child and everything it starts, so that one
      // call ends the whole tree. The system ends it too when its last handle
      // closes: a host killed outright leaves no CLI running.
      job_.reset(::CreateJobObjectW(nullptr, nullptr));
      // Without that limit the job still ends the tree when asked.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (job_) ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
      if (job_ && !::AssignProcessToJobObject(job_.get(), process_.get())) job_.reset();
    }
    ::ResumeThread(thread.get());
    startThreads();
    return {};
  }

  std::int64_t pid() const override { return pid_; }
  const std::string& standardOutput() const override { return out_; }
  const std::string& standardError() const override { return err_; }
  std::string takeStandardOutput() override { return std::move(out_); }
  OutputStream& input() override { return inputStream_; }
  void closeInput() override { inputStream_.h.reset(); }
  InputStream& outputStream() override { return outputStream_; }
  void closeOutputStream() override { outputStream_.h.reset(); }

 protected:
  // The process handle keeps the child's ID from passing to another process.
  void noteExit() override {
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return;
    exited_ = true;
    DWORD code = 0;
    outcome_.exitCode = ::GetExitCodeProcess(process_.get(), &code) ? static_cast<int>(code) : -1;
  }

  // Without a job, taskkill's walk of the tree (the stop action) starts from
  // the child, which must still be alive then.
  void stopTree(bool actionFirst) override {
    if (job_) {
      ::TerminateJobObject(job_.get(), 1);
    } else if (!actionFirst) {
      ::TerminateProcess(process_.get(), 1);
    }
  }

  void endChild() override { ::TerminateProcess(process_.get(), 1); }

  void endChildAndWait() override {
    endChild();
    ::WaitForSingleObject(process_.get(), INFINITE);
    noteExit();
  }

  bool drained() override { return ::WaitForSingleObject(collected_->drained.get(), 0) == WAIT_OBJECT_0; }

  bool overLimit() override {
    {
      std::lock_guard lock(collected_->mu);
      if (collected_->exceeded) return true;
    }
    return std::ranges::any_of(files_, [](const fileWatch& file) {
      LARGE_INTEGER size{};
      return ::GetFileSizeEx(file.h.get(), &size) && static_cast<std::uint64_t>(size.QuadPart) > file.limit;
    });
  }

  std::optional<std::chrono::milliseconds> limitLookPeriod() const override {
    if (files_.empty()) return std::nullopt;
    return std::chrono::milliseconds(100);
  }

  // Reader threads still blocked on a pipe that a grandchild holds keep
  // their own share of the buffers; what they read from now on is dropped.
  // Whatever the child started in its job goes with it.
  void finishOutput() override {
    if (job_) ::TerminateJobObject(job_.get(), 1);
    files_.clear();
    std::lock_guard lock(collected_->mu);
    out_ = collected_->out;
    err_ = collected_->err;
  }

  Result<void> block(std::optional<time_point> until) override {
    // The drained event stays set once set, so it is only watched after the
    // exit, when nothing else is left to wait for.
    std::vector<HANDLE> handles{exited_ ? collected_->drained.get() : process_.get(), collected_->wake.get()};
    DWORD timeout = INFINITE;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Context::clock::now()).count();
      timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout) == WAIT_FAILED) {
      return failSystem(win32::lastErrorText("wait for child"));
    }
    ::ResetEvent(collected_->wake.get());
    return {};
  }

  void wake() override { ::SetEvent(collected_->wake.get()); }

 private:

  Result<void> prepareInput(InputSource& source, handle& childEnd) {
    if (source.kind == InputSource::Kind::empty) {
      auto nul = openNull(GENERIC_READ);
      if (!nul) return fail(nul.error());
      childEnd = std::move(*nul);
      return {};
    }
    auto pipe = makePipe();
    if (!pipe) return fail(pipe.error());
    childEnd = std::move(pipe->first);
    if (source.kind == InputSource::Kind::stream) {
      inputStream_.h = std::move(pipe->second);
    } else {
      inputData_ = std::move(source.data);
      inputWrite_ = std::move(pipe->second);
    }
    return {};
  }

  Result<void> prepareOutput(const OutputSink& sink, DWORD own, std::string Collected::*into, handle& childEnd) {
    switch (sink.kind) {
      case OutputSink::Kind::discard: {
        auto nul = openNull(GENERIC_WRITE);
        if (!nul) return fail(nul.error());
        childEnd = std::move(*nul);
        return {};
      }
      case OutputSink::Kind::inherit: {
        HANDLE mine = ::GetStdHandle(own);
        HANDLE copy = nullptr;
        if (mine == nullptr || mine == INVALID_HANDLE_VALUE ||
            !::DuplicateHandle(::GetCurrentProcess(), mine, ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
          auto nul = openNull(GENERIC_WRITE);
          if (!nul) return fail(nul.error());
          childEnd = std::move(*nul);
          return {};
        }
        childEnd.reset(copy);
        return {};
      }
      case OutputSink::Kind::file: {
        childEnd.reset(::CreateFileW(sink.path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
        if (!childEnd) return failSystem(win32::lastErrorText("create " + pathToUTF8(sink.path)));
        // The size is watched through the very file the child writes.
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), childEnd.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
          return failSystem(win32::lastErrorText("watch " + pathToUTF8(sink.path)));
        }
        files_.push_back({handle(copy), sink.limit});
        return {};
      }
      case OutputSink::Kind::memory:
      case OutputSink::Kind::stream: {
        auto pipe = makePipe();
        if (!pipe) return fail(pipe.error());
        childEnd = std::move(pipe->second);
        if (sink.kind == OutputSink::Kind::stream) {
          outputStream_.h = std::move(pipe->first);
        } else {
          pendingReads_.push_back({std::move(pipe->first), into, static_cast<std::size_t>(sink.limit)});
        }
        return {};
      }
    }
    return failSystem("unknown output sink");
  }

  static std::string pathToUTF8(const std::filesystem::path& path) { return win32::narrow(path.native()); }

  void startThreads() {
    collected_->reading = static_cast<int>(pendingReads_.size());
    if (pendingReads_.empty()) ::SetEvent(collected_->drained.get());
    for (auto& read : pendingReads_) std::thread(collect, collected_, std::move(read.pipe), read.into, read.limit).detach();
    pendingReads_.clear();
    if (inputWrite_) {
      // Detached: a child that never reads must not hold up the host.
      std::thread([data = std::move(inputData_), pipe = std::move(inputWrite_)] {
        std::string_view rest = data;
        while (!rest.empty()) {
          DWORD put = 0;
          const auto want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
          if (!::WriteFile(pipe.get(), rest.data(), want, &put, nullptr)) break;
          rest.remove_prefix(put);
        }
      }).detach();
    }
  }

  DWORD pid_ = 0;
  std::string out_;
  std::string err_;
  HandleOutput inputStream_;
  HandleInput outputStream_;
  struct pendingRead {
    handle pipe;
    std::string Collected::*into;
    std::size_t limit;
  };
  struct fileWatch {
    handle h;
    std::uint64_t limit;
  };

  handle process_;
  handle job_;
  handle inputWrite_;
  std::string inputData_;
  std::shared_ptr<Collected> collected_ = std::make_shared<Collected>();
  std::vector<pendingRead> pendingReads_;
  std::vector<fileWatch> files_;
};

Result<std::unique_ptr<Process::Impl>> startProcess(ProcessSpec& spec) {
  auto process = std::make_unique<Win32Process>();
  if (auto ok = process->start(spec); !ok) return fail(ok.error());
  return process;
}

}  // namespace zcb::platform
