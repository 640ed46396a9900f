// In-memory streams for tests of code that reads and writes frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/framing.h"
#include "core/json.h"
#include "platform/stdio.h"

namespace zcb::testing {

// Feeds prepared bytes to a reader and collects what a writer sends, so framing code can run
// without a process or pipe. The input moves a position through its string; the output appends to
// one string and later cuts it back into frames or parsed messages. Writes can be made to fail
// from a chosen moment.
class memoryInput final : public platform::InputStream {
 public:
  explicit memoryInput(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // Once all bytes are taken this is 0, which the reader sees as the end of the input.
    const auto n = std::min(buffer.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  [[nodiscard]] std::size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

class memoryOutput final : public platform::OutputStream {
 public:
  Result<void> write(std::span<const char> bytes) override {
    std::lock_guard lock(mu_);
    if (failWrites_) return failSystem("broken pipe");
    bytes_.append(bytes.data(), bytes.size());
    ++writes_;
    return {};
  }
  void failFromNowOn() { failWrites_ = true; }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  [[nodiscard]] int writes() const { return writes_; }

  // Splits the written bytes into frame bodies; a cut frame fails the parse.
  [[nodiscard]] std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // With 10 bytes held and a header declaring 20, substr yields the 6 that exist and pos becomes
    // 24, so the marker follows.
    while (pos + 4 <= bytes_.size()) {
      const std::uint32_t n = frameLength(std::span<const char, 4>(bytes_.data() + pos, 4));
      out.push_back(bytes_.substr(pos + 4, n));
      pos += 4 + n;
    }
    if (pos != bytes_.size()) out.push_back("<cut frame>");
    return out;
  }
  [[nodiscard]] std::vector<json> messages() const {
    std::vector<json> out;
    // Parsing without exceptions turns a bad body, the cut-frame marker included, into a discarded
    // value.
    for (const auto& body : bodies()) out.push_back(json::parse(body, nullptr, false));
    return out;
  }

 private:
  std::mutex mu_;
  std::string bytes_;
  int writes_ = 0;
  bool failWrites_ = false;
};

inline std::string frameOf(std::string_view body) { return encodeFrame(body); }

}  // namespace zcb::testing
