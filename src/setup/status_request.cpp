#include "setup/status_request.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/framing.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zcb::setup {

namespace {

std::string describe(const frameFault& fault) {
  if (fault.what == frameFault::kind::incomplete) return "its output ended inside a reply";
  return "a reply declares " + std::to_string(fault.length) + " bytes, where a browser takes 1 to " +
         std::to_string(maxOutboundFrameBytes) + " (1 MiB)";
}

// Reads the host's replies up to the terminal one, or to the first fault.
void readReplies(platform::InputStream& out, hostAnswer& answer) {
  while (true) {
    auto frame = readFrame(out, maxOutboundFrameBytes);
    if (!frame) {
      answer.fault = describe(frame.error());
      return;
    }
    if (!*frame) return;  // the host ended without a terminal reply
    auto message = parseJSON(**frame);
    if (!message.is_object()) {
      answer.fault = "a reply is not a JSON object";
      return;
    }
    const auto type = stringMember(message, "type");
    if (answer.firstType.empty()) answer.firstType = type;
    if (type == "result" || type == "error") {
      answer.terminal = std::move(message);
      return;
    }
  }
}

}  // namespace

Result<hostAnswer> askStatus(const std::string& program, std::vector<std::string> arguments,
                             std::chrono::milliseconds limit) {
  auto process = platform::Process::start({
      .program = program,
      .arguments = std::move(arguments),
      .environment = platform::environmentList(),
      .workingDirectory = {},
      .standardInput = platform::InputSource::stream(),
      .standardOutput = platform::OutputSink::stream(),
      .standardError = platform::OutputSink::discard(),
  });
  if (!process) return fail(process.error());

  // A host that hangs is stopped, which ends the reads and the wait below.
  // Process::stop() may be called while another thread reads the output or
  // waits: it takes the process's own lock and only wakes the waiter.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  bool expired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (done.wait_for(lock, limit, [&] { return finished; })) return;
    expired = true;
    process->stop();
  });

  hostAnswer answer;
  (void)process->input().write(encodeFrame(R"({"operation":"status","requestId":"setup-doctor"})"));
  readReplies(process->outputStream(), answer);
  // A browser drops a host whose reply it cannot take.
  if (!answer.fault.empty()) process->stop();
  process->closeInput();
  (void)process->wait();
  {
    std::lock_guard lock(mu);
    finished = true;
    answer.stopped = expired;
  }
  done.notify_one();
  watchdog.join();
  return answer;
}

}  // namespace zcb::setup
