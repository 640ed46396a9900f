#include "core/host_client.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/framing.h"

namespace zcb {

namespace {

std::string describe(const frameFault& fault) {
  if (fault.what == frameFault::kind::incomplete) return "the host's output ended inside a reply";
  return "a reply declares " + std::to_string(fault.length) + " bytes, where a browser takes 1 to " +
         std::to_string(maxOutboundFrameBytes) + " (1 MiB)";
}

}  // namespace

Result<hostClient> hostClient::start(hostLaunch launch) {
  auto process = platform::Process::start({
      .program = std::move(launch.program),
      .arguments = std::move(launch.arguments),
      .environment = std::move(launch.environment),
      .standardInput = platform::InputSource::stream(),
      .standardOutput = platform::OutputSink::stream(),
      .standardError = std::move(launch.standardError),
  });
  if (!process) return fail(process.error());
  return hostClient(std::move(*process));
}

Result<void> hostClient::send(std::string_view body) { return writeRaw(encodeFrame(body)); }

Result<void> hostClient::writeRaw(std::string_view bytes) {
  return process_.input().write(std::span(bytes.data(), bytes.size()));
}

std::expected<std::optional<std::string>, std::string> hostClient::nextFrame() {
  auto frame = readFrame(process_.outputStream(), maxOutboundFrameBytes);
  if (!frame) return std::unexpected(describe(frame.error()));
  return std::move(*frame);
}

std::expected<std::optional<json>, std::string> hostClient::nextReply() {
  auto body = nextFrame();
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) return std::nullopt;
  auto message = parseJSON(**body);
  if (!message.is_object()) return std::unexpected(std::string("a reply is not a JSON object"));
  return message;
}

void hostClient::closeInput() { process_.closeInput(); }

void hostClient::stop() { process_.stop(); }

Result<platform::ProcessOutcome> hostClient::wait() { return process_.wait(); }

Result<hostAnswer> askHost(hostLaunch launch, const json& request, std::chrono::milliseconds limit) {
  auto host = hostClient::start(std::move(launch));
  if (!host) return fail(host.error());

  // A host that hangs is stopped, which ends the reads and the wait below.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  bool expired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (done.wait_for(lock, limit, [&] { return finished; })) return;
    expired = true;
    host->stop();
  });

  hostAnswer answer;
  (void)host->send(request);
  while (true) {
    auto reply = host->nextReply();
    if (!reply) {
      answer.fault = std::move(reply.error());
      break;
    }
    if (!*reply) break;  // the host ended without a terminal reply
    answer.replies.push_back(std::move(**reply));
    if (isTerminalReply(answer.replies.back())) {
      answer.terminal = answer.replies.back();
      break;
    }
  }
  // A browser drops a host whose reply it cannot take.
  if (!answer.fault.empty()) host->stop();
  host->closeInput();
  const auto outcome = host->wait();
  {
    std::lock_guard lock(mu);
    finished = true;
    answer.stopped = expired;
  }
  done.notify_one();
  watchdog.join();
  answer.exitCode = outcome ? outcome->exitCode : -1;
  return answer;
}

}  // namespace zcb
