// The browser's side of the protocol: start a host, send it a request, read
// its replies held to the browser's limit of 1 MiB each, stop it. The setup
// tool's doctor, the command-line client, the end-to-end tests and the
// benchmarks all talk to a host through this.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "core/json.h"
#include "platform/process.h"

namespace zcb {

struct hostLaunch {
  std::string program;
  std::vector<std::string> arguments;  // a browser passes the caller's origin
  environmentEntries environment;
  platform::OutputSink standardError = platform::OutputSink::discard();
};

class hostClient {
 public:
  // The host with its input and output as pipes, as a browser starts it.
  static Result<hostClient> start(hostLaunch launch);

  // Frames `body` and writes it; `writeRaw` writes bytes as they are (for
  // frames a browser would never send).
  Result<void> send(std::string_view body);
  Result<void> send(const json& message) { return send(std::string_view(toJSON(message))); }
  Result<void> writeRaw(std::string_view bytes);

  // The next reply's body, at most 1 MiB; nullopt when the output ended
  // between replies; otherwise what was wrong with it, for people.
  std::expected<std::optional<std::string>, std::string> nextFrame();
  // The same, decoded: a body that is no JSON object is a fault too.
  std::expected<std::optional<json>, std::string> nextReply();

  // As a browser that goes away: the host sees its input end.
  void closeInput();
  // Ends the host and all it started; safe from another thread while a read
  // or a wait runs, which it ends.
  void stop();
  Result<platform::ProcessOutcome> wait();

  platform::Process& process() { return process_; }

 private:
  explicit hostClient(platform::Process process) : process_(std::move(process)) {}
  platform::Process process_;
};

inline bool isTerminalReply(const json& reply) {
  const auto type = stringMember(reply, "type");
  return type == "result" || type == "error";
}

// One request served as a browser serves it: the input stays open until the
// terminal reply, then closes. A reply the browser could not take stops the
// host at once; so does the end of `limit`, counted from the start.
struct hostAnswer {
  std::vector<json> replies;  // up to and with the terminal one
  json terminal;              // its "result" or "error"; null when it gave none
  std::string fault;          // what was wrong with its output, for people; empty when nothing was
  bool stopped = false;       // it was still running when `limit` passed, and was stopped
  int exitCode = -1;
};
Result<hostAnswer> askHost(hostLaunch launch, const json& request, std::chrono::milliseconds limit);

}  // namespace zcb
