// Runs the built host the way the browser does: frames on its standard input,
// frames read back from its standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/host_client.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"

namespace zcb::testing {

// A 4-byte little-endian length and the body.
std::string frame(std::string_view body);
std::string frameHeader(std::uint32_t length);
std::string requestFrame(const json& request);

class hostRun {
 public:
  // Starts the host with an open input. `environment` entries replace the
  // test's own of the same name; "NAME=" leaves the variable blank.
  explicit hostRun(std::vector<std::string> environment = {}, std::string program = {});

  void write(std::string_view bytes);
  void closeInput();
  // As a browser that goes away: the host's writes fail from now on.
  void closeOutput();
  // As the browser two seconds after a disconnect, or a user in the task
  // manager: the host alone, with no chance to clean up.
  void killOutright();
  // The next reply, or nullopt at the end of the host's output.
  std::optional<json> readReply();
  // Every reply up to the end of the output, then the exit status.
  std::vector<json> readAll();
  // The exit status; the host must not have written to standard error.
  int exitCode();
  // The exit status, and what the host wrote to standard error.
  int exitCode(std::string& errors);
  [[nodiscard]] std::int64_t pid() { return host_.process().pid(); }

 private:
  hostClient host_;
};

// Sends `input` whole, closes the input and collects everything.
struct hostTranscript {
  std::vector<json> replies;
  int exitCode = -1;
};
hostTranscript runHost(std::string_view input, std::vector<std::string> environment = {}, std::string program = {});

// Sends one request and keeps the input open, as the browser does, until
// the terminal reply ("result" or "error") has arrived; then disconnects.
hostTranscript serveRequest(const json& request, std::vector<std::string> environment = {}, std::string program = {});

// A copy of the host in its own directory, for a "bridge-config.json" beside
// it that no other test sees.
struct hostCopy {
  platform::TempDirectory dir;
  std::string program;
};
hostCopy copyHostWithConfig(const json& config);

// Runs the command-line client against the built host.
struct clientTranscript {
  std::vector<std::string> lines;  // standard output, one reply a line
  std::string errors;
  int exitCode = -1;
};
clientTranscript runClient(std::vector<std::string> arguments);

// The images of a transcript, rebuilt as the extension does, after checking
// that the frames came in the order and shape it relies on.
std::vector<std::string> reassembleImages(const std::vector<json>& replies, std::string_view requestID);

// True for the Windows build running under Wine, whose system libraries fall
// short of Windows's in places that some tests must step around.
bool runningUnderWine();

}  // namespace zcb::testing
