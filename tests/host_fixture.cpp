#include "host_fixture.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "core/base64.h"
#include "core/config.h"
#include "core/framing.h"
#include "platform/system.h"
#include "support/programs.h"

namespace zcb::testing {

// Gives the prefix alone, so a test can declare a length that its body does not match.
std::string frameHeader(std::uint32_t length) {
  const auto header = zcb::frameHeader(length);
  return std::string(header.data(), header.size());
}

std::string frame(std::string_view body) { return encodeFrame(body); }

std::string requestFrame(const json& request) { return frame(toJSON(request)); }

namespace {

hostClient startHost(const std::vector<std::string>& extra, std::string program) {
  auto environment = platform::environmentList();
  for (const auto& entry : extra) {
    const auto equals = entry.find('=');
    environment = setEnvironmentValue(environment, entry.substr(0, equals), entry.substr(equals + 1));
  }
  auto started = hostClient::start({
      .program = program.empty() ? siblingProgram("zarvelo_codex_bridge") : std::move(program),
      .arguments = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      .environment = std::move(environment),
      .standardError = platform::OutputSink::memory(),
  });
  if (!started) throw std::runtime_error("cannot start the host: " + started.error().text());
  return std::move(*started);
}

}  // namespace

hostRun::hostRun(std::vector<std::string> environment, std::string program)
    : host_(startHost(environment, std::move(program))) {}

void hostRun::write(std::string_view bytes) { ASSERT_TRUE(host_.writeRaw(bytes).has_value()); }

void hostRun::closeInput() { host_.closeInput(); }

void hostRun::closeOutput() { host_.process().closeOutputStream(); }

void hostRun::killOutright() {
#ifdef _WIN32
  const HANDLE host = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid()));
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(::TerminateProcess(host, 1));
  ::CloseHandle(host);
#else
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGKILL), 0);
#endif
}

std::optional<json> hostRun::readReply() {
  // Held to the browser's limit: a larger reply would end the connection.
  auto frame = host_.nextFrame();
  EXPECT_TRUE(frame.has_value()) << frame.error();
  if (!frame || !*frame) return std::nullopt;
  const std::string& body = **frame;
  auto message = json::parse(body, nullptr, false);
  EXPECT_FALSE(message.is_discarded()) << body;
  // Every reply is compact with sorted keys: re-serialising gives the same bytes.
  EXPECT_EQ(toJSON(message), body);
  return message;
}

// Blocks until the output ends or a frame is broken, so a host that waits for more input must have
// it closed first.
std::vector<json> hostRun::readAll() {
  std::vector<json> replies;
  while (auto reply = readReply()) replies.push_back(std::move(*reply));
  return replies;
}

int hostRun::exitCode() {
  std::string errors;
  const int code = exitCode(errors);
  // The host writes nothing there, on any path.
  EXPECT_EQ(errors, "");
  return code;
}

int hostRun::exitCode(std::string& errors) {
  host_.closeInput();
  auto outcome = host_.wait();
  EXPECT_TRUE(outcome.has_value());
  errors = host_.process().standardError();
  return outcome ? outcome->exitCode : -1;
}

hostTranscript runHost(std::string_view input, std::vector<std::string> environment, std::string program) {
  hostRun host(std::move(environment), std::move(program));
  host.write(input);
  host.closeInput();
  hostTranscript transcript;
  transcript.replies = host.readAll();
  transcript.exitCode = host.exitCode();
  return transcript;
}

// Keeps the input open until a "result" or "error" reply arrives, unlike runHost, which closes it
// before reading. Replies that follow the final one are still collected, so a test can notice
// them.
hostTranscript serveRequest(const json& request, std::vector<std::string> environment, std::string program) {
  hostRun host(std::move(environment), std::move(program));
  host.write(requestFrame(request));
  hostTranscript transcript;
  while (auto reply = host.readReply()) {
    // Read before the reply is moved into the transcript on the next line.
    const auto type = reply->value("type", "");
    transcript.replies.push_back(std::move(*reply));
    if (type == "result" || type == "error") break;
  }
  host.closeInput();
  for (auto& rest : host.readAll()) transcript.replies.push_back(std::move(rest));
  transcript.exitCode = host.exitCode();
  return transcript;
}

hostCopy copyHostWithConfig(const json& config) {
  auto dir = platform::TempDirectory::create("zarvelo-codex-host-");
  if (!dir) throw std::runtime_error(dir.error().text());
  const auto original = platform::pathFromUTF8(siblingProgram("zarvelo_codex_bridge"));
  const auto copy = dir->path() / original.filename();
  std::filesystem::copy_file(original, copy);
  if (auto written = platform::writeOwnerOnlyFile(dir->path() / "bridge-config.json", toJSON(config)); !written) {
    throw std::runtime_error(written.error().text());
  }
  // The caller gets ownership of the directory that holds the copy and must keep it while the
  // program is in use. `copy` is a separate path, so moving the directory first does not affect
  // it.
  return {std::move(*dir), platform::pathToUTF8(copy)};
}

clientTranscript runClient(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--host", siblingProgram("zarvelo_codex_bridge")});
  auto started = platform::Process::start({
      .program = siblingProgram("bridge_client"),
      .arguments = std::move(arguments),
      .environment = platform::environmentList(),
      .workingDirectory = {},
      .standardInput = platform::InputSource::empty(),
      .standardOutput = platform::OutputSink::memory(),
      .standardError = platform::OutputSink::memory(),
  });
  if (!started) throw std::runtime_error("cannot start the client: " + started.error().text());
  auto outcome = started->wait();
  clientTranscript transcript;
  transcript.exitCode = outcome ? outcome->exitCode : -1;
  transcript.errors = started->standardError();
  std::string_view out = started->standardOutput();
  while (!out.empty()) {
    // "a\nb\n" gives "a" and "b": a final newline adds no empty line, and a last line without one
    // is kept whole.
    const auto end = out.find('\n');
    transcript.lines.emplace_back(out.substr(0, end));
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
  }
  return transcript;
}

// The images of a transcript, rebuilt as the extension does, after checking
// that the frames came in the order and shape it relies on.
std::vector<std::string> reassembleImages(const std::vector<json>& replies, std::string_view requestID) {
  std::vector<std::string> images;
  std::size_t expectedChunks = 0;
  for (const auto& reply : replies) {
    const std::string type = reply.value("type", "");
    if (type == "image-start") {
      // Indexes count from 0 without gaps, so an image's index equals the number of images started
      // before it.
      EXPECT_EQ(reply["index"], images.size());
      EXPECT_EQ(reply["requestId"], requestID);
      images.emplace_back();
      expectedChunks = reply["totalChunks"];
    } else if (type == "image-chunk") {
      EXPECT_EQ(reply["index"], images.size() - 1);
      // The limit applies to the base64 text: 524288 characters decode to at most 393216 bytes.
      EXPECT_LE(reply["data"].get<std::string>().size(), 524288u) << "a frame over the browser's limit";
      const auto bytes = base64Decode(reply["data"].get<std::string>());
      EXPECT_TRUE(bytes.has_value());
      if (bytes) images.back() += *bytes;
      --expectedChunks;
    }
  }
  // The count is unsigned, so one chunk too many wraps it to a huge value. Missing and surplus
  // chunks of the last image therefore both fail here.
  EXPECT_EQ(expectedChunks, 0u);
  return images;
}

bool runningUnderWine() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version and the one in Windows does not. GetModuleHandleW takes
  // no reference, so there is nothing to release.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace zcb::testing
