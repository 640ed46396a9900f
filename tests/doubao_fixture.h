// The built host driving the fake Doubao CLI, which a scenario steers and
// which keeps a file per open session.
#pragma once

#include <string>
#include <vector>

#include "cli_fixture.h"
#include "core/base64.h"

namespace zcb::testing {

// The eight bytes of the PNG signature and eleven of text make the 19 given as length. It has a
// PNG's start but no picture behind it.
inline const std::string pngURL =
    "data:image/png;base64," + base64Encode(std::string("\x89PNG\r\n\x1a\n-tiny-image", 19));

class doubaoHostTest : public fakeCliTest {
 protected:
  void SetUp() override {
    fakeCliTest::SetUp();
    // Must exist before sessionsLeft() is called, since is_empty() throws on a missing path.
    std::filesystem::create_directories(platform::pathFromUTF8(path("sessions")));
  }

  [[nodiscard]] std::string executable() const {
    const auto fake = siblingProgram("fake_doubao");
    if (!throughLauncher_) return fake;
    // "@" keeps the interpreter from echoing the line, and "%*" hands on all the arguments.
    const auto launcher = path("doubao.cmd");
    EXPECT_TRUE(platform::writeOwnerOnlyFile(launcher, "@\"" + fake + "\" %*\r\n").has_value());
    return launcher;
  }

  // Writes the scenario file as a side effect, so answers must be set before the environment is
  // asked for. The lower-case no_color is there for the host to override.
  [[nodiscard]] std::vector<std::string> environment() const override {
    writeScenario();
    return {
        "ZARVELO_DOUBAO_BIN=" + executable(),
        "FAKE_DOUBAO_SCENARIO=" + path("scenario.json"),
        "FAKE_DOUBAO_RECORD=" + path("record.jsonl"),
        "FAKE_DOUBAO_SESSIONS=" + path("sessions"),
        "no_color=0",
        "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY=",
    };
  }

  json analyze(json payload) { return terminal({{"requestId", "d"}, {"operation", "doubao-analyze"}, {"payload", payload}}); }

  // The prompt runs the host made, in order.
  std::vector<json> promptRuns() {
    // Runs with "-p" are prompts; probes, exports and deletions are left out.
    std::vector<json> runs;
    for (auto& call : invocations()) {
      if (std::ranges::find(call["args"], "-p") != call["args"].end()) runs.push_back(call);
    }
    return runs;
  }

  [[nodiscard]] bool sessionsLeft() const {
    return !std::filesystem::is_empty(platform::pathFromUTF8(path("sessions")));
  }

  bool throughLauncher_ = false;
};


}  // namespace zcb::testing
