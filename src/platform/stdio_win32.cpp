#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/stdio.h"
#include "platform/win32_text.h"

namespace zcb::platform {

namespace {

class StandardInput final : public InputStream {
 public:
  Result<std::size_t> read(std::span<char> buffer) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer.data(), want, &got, nullptr)) return got;
    const DWORD error = ::GetLastError();
    // The writer closing its end of the pipe is the ordinary end of input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return failSystem(win32::lastErrorText("read standard input", error));
  }
};

class StandardOutput final : public OutputStream {
 public:
  explicit StandardOutput(DWORD which) : which_(which) {}
  Result<void> write(std::span<const char> bytes) override {
    const HANDLE out = ::GetStdHandle(which_);
    while (!bytes.empty()) {
      DWORD put = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!::WriteFile(out, bytes.data(), want, &put, nullptr)) {
        return failSystem(win32::lastErrorText("write standard output"));
      }
      bytes = bytes.subspan(put);
    }
    return {};
  }

 private:
  DWORD which_;
};

}  // namespace

void prepareStandardStreams() {
  // The host reads and writes the handles directly; binary CRT streams keep
  // anything else that touches them from translating newlines.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

InputStream& standardInput() {
  static StandardInput in;
  return in;
}

OutputStream& standardOutput() {
  static StandardOutput out(STD_OUTPUT_HANDLE);
  return out;
}

OutputStream& standardError() {
  static StandardOutput err(STD_ERROR_HANDLE);
  return err;
}

}  // namespace zcb::platform
