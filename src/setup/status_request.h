// The doctor's one "status" request to an installed host, sent as a browser
// sends it, with the browser's limits on what comes back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/json.h"

namespace zcb::setup {

struct hostAnswer {
  std::string firstType;  // the type of the host's first message
  json terminal;          // its "result" or "error"; null when it gave none
  std::string fault;      // what was wrong with its output, for people; empty when nothing was
  bool stopped = false;   // it was still running when `limit` passed, and was stopped
};

// Starts `program` with `arguments`, writes one "status" request and keeps
// its input open until the terminal reply, as a browser does. A reply above
// the browser's 1 MiB, or one that is cut or no JSON, stops the host at once;
// so does the end of `limit`, counted from the start.
Result<hostAnswer> askStatus(const std::string& program, std::vector<std::string> arguments,
                             std::chrono::milliseconds limit);

}  // namespace zcb::setup
