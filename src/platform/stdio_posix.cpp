#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/stdio.h"

namespace zcb::platform {

namespace {

class StandardInput final : public InputStream {
 public:
  Result<std::size_t> read(std::span<char> buffer) override {
    while (true) {
      const auto got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return failSystem(std::string("read standard input: ") + std::strerror(errno));
    }
  }
};

class StandardOutput final : public OutputStream {
 public:
  explicit StandardOutput(int fd) : fd_(fd) {}
  Result<void> write(std::span<const char> bytes) override {
    while (!bytes.empty()) {
      const auto put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return failSystem(std::string("write standard output: ") + std::strerror(errno));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

void prepareStandardStreams() {
  // The browser may close our output at any moment; the write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
#ifdef F_SETPIPE_SZ
  // Room for a whole image chunk: the writer then hands each frame over in one
  // go instead of waiting on the reader every 64 KiB. Not a pipe, or a limit
  // below 1 MiB: the default stays.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}

InputStream& standardInput() {
  static StandardInput in;
  return in;
}

OutputStream& standardOutput() {
  static StandardOutput out(STDOUT_FILENO);
  return out;
}

OutputStream& standardError() {
  static StandardOutput err(STDERR_FILENO);
  return err;
}

}  // namespace zcb::platform
