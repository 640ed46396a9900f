// A process-wide map for what the host learns about one Codex executable.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zcb::codex {

// A miss and the later store are separate steps, which is harmless: two
// callers that miss at once both compute the same value, the later one stays.
template <class Value>
class processCache {
 public:
  std::optional<Value> find(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void store(const std::string& key, Value value) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, std::move(value));
  }

 private:
  std::mutex mu_;
  std::map<std::string, Value> entries_;
};

}  // namespace zcb::codex
