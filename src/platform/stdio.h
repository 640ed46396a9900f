// Byte streams over the process's standard handles and over pipes. Always
// binary: no newline translation on any system.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace zcb::platform {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the stream.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes every byte or fails.
  virtual Result<void> write(std::span<const char> bytes) = 0;
};

// Makes the standard streams binary and lets a write to a closed pipe fail
// instead of ending the process. Call once, before any I/O.
void prepareStandardStreams();

InputStream& standardInput();
OutputStream& standardOutput();
OutputStream& standardError();

// Fills `buffer` completely. Returns the count read, short only at the end
// of the stream.
Result<std::size_t> readFull(InputStream& in, std::span<char> buffer);

}  // namespace zcb::platform
