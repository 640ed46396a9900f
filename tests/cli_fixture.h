// The built host driving a fake CLI that a scenario file steers and that
// records every invocation; the fixture both provider suites build on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "platform/files.h"
#include "support/programs.h"

namespace zcb::testing {

// Grows while any process of the fake's tree is alive.
inline std::uintmax_t fileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(platform::pathFromUTF8(path), error);
  return error ? 0 : size;
}

// A file of one JSON value a line, as the fakes record their invocations.
inline std::vector<json> jsonLines(const std::string& file) {
  std::vector<json> lines;
  auto text = platform::readFile(platform::pathFromUTF8(file));
  if (!text) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.push_back(json::parse(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return lines;
}

// A scratch directory holding the scenario ("scenario.json"), the fake's
// record ("record.jsonl") and whatever else a test needs.
class fakeCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-cli-test-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
    scenario_ = {{"commands", json::object()}};
  }

  [[nodiscard]] std::string path(std::string_view name) const {
    return platform::pathToUTF8(dir_->path() / platform::pathFromUTF8(name));
  }

  void answer(const std::string& command, json reply) { scenario_["commands"][command] = std::move(reply); }

  // The host's environment for this test; writes the scenario first.
  [[nodiscard]] virtual std::vector<std::string> environment() const = 0;

  void writeScenario() const {
    EXPECT_TRUE(platform::writeOwnerOnlyFile(path("scenario.json"), toJSON(scenario_)).has_value());
  }

  // The one terminal reply after "bridge-started" (and any progress).
  json terminal(const json& body, const std::string& program = {}) {
    const auto run = serveRequest(body, environment(), program);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_GE(run.replies.size(), 2u);
    if (run.replies.size() < 2) return {};
    EXPECT_EQ(run.replies.front()["stage"], "bridge-started");
    return run.replies.back();
  }

  // Every invocation of the fake: its arguments, environment and input.
  [[nodiscard]] std::vector<json> invocations() const { return jsonLines(path("record.jsonl")); }

  // Sends `body` and waits until the hanging run marks "alive".
  void startRun(hostRun& host, const json& body) {
    host.write(requestFrame(body));
    const auto first = host.readReply();
    EXPECT_TRUE(first && (*first)["stage"] == "bridge-started");
    for (int i = 0; i < 250 && fileSize(path("alive")) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(fileSize(path("alive")), 0u) << "the run never started";
  }

  // Whether a process of the run still marks "alive" (or `marks`) after a moment.
  bool runStillAlive(const std::string& marks = "alive") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto settled = fileSize(path(marks));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fileSize(path(marks)) != settled;
  }

  // Sends `body`, waits until the hanging run marks "alive", then goes away
  // as the browser does. The answer must come well within the two seconds the
  // browser grants, with no process of the run left.
  json disconnectDuringRun(const json& body) {
    hostRun host(environment());
    startRun(host, body);
    const auto disconnected = std::chrono::steady_clock::now();
    host.closeInput();
    const auto reply = host.readReply();
    EXPECT_LT(std::chrono::steady_clock::now() - disconnected, std::chrono::seconds(2));
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_FALSE(runStillAlive()) << "a process of the run is still running";
    return reply.value_or(json());
  }

  std::optional<platform::TempDirectory> dir_;
  json scenario_;
};

}  // namespace zcb::testing
