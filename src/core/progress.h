// The "progress" frames of one request: a named stage, or a heartbeat that
// also carries the seconds a tool has been running.
#pragma once

#include <chrono>
#include <string_view>

#include "core/framing.h"

namespace zcb {

class progressReporter {
 public:
  progressReporter(nativeWriter& writer, std::string_view requestID) : writer_(&writer), requestID_(requestID) {}

  void stage(std::string_view name) const;
  void heartbeat(std::string_view stage, std::chrono::seconds elapsed) const;

 private:
  nativeWriter* writer_;
  std::string_view requestID_;  // outlives the reporter: the request owns it
};

}  // namespace zcb
