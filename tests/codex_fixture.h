// The built host driving the fake Codex CLI, which answers with the
// recorded outputs of the real one unless a test's scenario says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "platform/files.h"
#include "support/programs.h"

namespace zcb::testing {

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

  std::optional<platform::TempDirectory> dir_;
  json scenario_;
};

// Grows while any process of the fake's tree is alive.
inline std::uintmax_t fileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(platform::pathFromUTF8(path), error);
  return error ? 0 : size;
}

}  // namespace zcb::testing
