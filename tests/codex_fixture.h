// The built host driving the fake Codex CLI, which answers with the
// recorded outputs of the real one unless a test's scenario says otherwise.
#pragma once

#include <string>
#include <vector>

#include "cli_fixture.h"

namespace zcb::testing {

class codexHostTest : public fakeCliTest {
 protected:
  [[nodiscard]] std::vector<std::string> environment() const override {
    writeScenario();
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

  // The exec answer of a run that never ends by itself, with its native
  // child under a launcher as the real CLI has it, marking "alive" while any
  // process of it runs.
  [[nodiscard]] json hangingRun(json entry = json::object()) const {
    entry["hang"] = true;
    entry["launcher"] = true;
    entry["aliveFile"] = path("alive");
    return entry;
  }
};

}  // namespace zcb::testing
