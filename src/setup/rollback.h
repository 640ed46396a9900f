// What an unfinished install undoes, newest first, and what it could not
// put back: "nothing was changed" is true only when every step succeeded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zcb::setup {

class rollback {
 public:
  // Returns what stays changed when the step fails, nullopt when it succeeded.
  using step = std::function<std::optional<std::string>()>;

  rollback() = default;
  rollback(const rollback&) = delete;
  rollback& operator=(const rollback&) = delete;
  ~rollback() {
    if (!finished_) (void)run();
  }

  // A step whose failure leaves nothing worth naming.
  void add(std::function<void()> undo) {
    steps_.push_back([undo = std::move(undo)] {
      undo();
      return std::optional<std::string>();
    });
  }
  void addChecked(step undo) { steps_.push_back(std::move(undo)); }
  // The install went through: nothing is undone.
  void commit() { finished_ = true; }

  // Undoes every step, newest first; what could not be put back, in that
  // order, empty when everything was.
  std::vector<std::string> run() {
    finished_ = true;
    std::vector<std::string> left;
    for (auto undo = steps_.rbegin(); undo != steps_.rend(); ++undo) {
      if (auto failed = (*undo)()) left.push_back(std::move(*failed));
    }
    steps_.clear();
    return left;
  }

 private:
  std::vector<step> steps_;
  bool finished_ = false;
};

}  // namespace zcb::setup
