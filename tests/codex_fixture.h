// The built host driving the fake Codex CLI, which answers with the
// recorded outputs of the real one unless a test's scenario says otherwise.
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

class codexHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-codex-status-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
    scenario_ = {{"commands", json::object()}};
  }

  [[nodiscard]] std::string path(std::string_view name) const {
    return platform::pathToUTF8(dir_->path() / platform::pathFromUTF8(name));
  }

  void answer(const std::string& command, json reply) { scenario_["commands"][command] = std::move(reply); }

  [[nodiscard]] std::vector<std::string> environment() const {
    EXPECT_TRUE(platform::writeOwnerOnlyFile(path("scenario.json"), toJSON(scenario_)).has_value());
    return {
        "ZARVELO_CODEX_BIN=" + siblingProgram("fake_codex"),
        "FAKE_CODEX_SCENARIO=" + path("scenario.json"),
        "FAKE_CODEX_RECORD=" + path("record.jsonl"),
        "CODEX_HOME=" + path("codex-home"),
        // What must never reach the CLI, and what the host sets itself.
        "OPENAI_API_KEY=sk-host-secret",
        "openai_base_url=http://elsewhere.invalid",
        "no_color=0",
        // The machine's own network settings would show in the summary.
        "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY=", "SSL_CERT_FILE=", "SSL_CERT_DIR=",
        "REQUESTS_CA_BUNDLE=", "CURL_CA_BUNDLE=", "NODE_EXTRA_CA_CERTS=",
        // Failed generations leave their line here, never in the user's home.
        "ZARVELO_CODEX_BRIDGE_DIAGNOSTIC_DIR=" + path("diagnostics"),
    };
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
  [[nodiscard]] std::vector<json> invocations() const {
    std::vector<json> lines;
    auto text = platform::readFile(path("record.jsonl"));
    if (!text) return lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      lines.push_back(json::parse(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
  }

  // The exec answer of a run that never ends by itself, with its native
  // child under a launcher as the real CLI has it, marking "alive" while any
  // process of it runs.
  [[nodiscard]] json hangingRun(json entry = json::object()) const {
    entry["hang"] = true;
    entry["launcher"] = true;
    entry["aliveFile"] = path("alive");
    return entry;
  }

  // Sends `body`, waits until the hanging run is alive, then goes away as the
  // browser does. The answer must come well within the two seconds the
  // browser grants, with no process of the run left.
  json disconnectDuringRun(const json& body) {
    hostRun host(environment());
    host.write(requestFrame(body));
    const auto first = host.readReply();
    EXPECT_TRUE(first && (*first)["stage"] == "bridge-started");
    for (int i = 0; i < 250 && fileSize(path("alive")) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(fileSize(path("alive")), 0u) << "the run never started";

    const auto disconnected = std::chrono::steady_clock::now();
    host.closeInput();
    const auto reply = host.readReply();
    EXPECT_LT(std::chrono::steady_clock::now() - disconnected, std::chrono::seconds(2));
    EXPECT_EQ(host.exitCode(), 0);
    const auto settled = fileSize(path("alive"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fileSize(path("alive")), settled) << "a process of the run is still running";
    return reply.value_or(json());
  }

  std::optional<platform::TempDirectory> dir_;
  json scenario_;
};


}  // namespace zcb::testing
