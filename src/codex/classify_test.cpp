/*
 * Checks the phrase table row by row, then the choice between keeping an error and classifying the
 * evidence. The second test takes one error of each sort: specific, generic with and without
 * evidence, and a system error.
 */
#include "codex/classify.h"

#include <gtest/gtest.h>

#include "support/classifications.h"

namespace zcb::codex {
namespace {

TEST(MapCodexProcessError, FirstMatchingRowDecides) {
  // Each row is a text, the expected code and the expected subtype. The text with both "unknown
  // option" and "not logged in" fits two table rows and must take the earlier one. "Please sign in
  // with ChatGPT" lacks "image" and "model is overloaded" lacks a second phrase, so both fall back
  // to the generic code.
  const testing::classifiedText rows[] = {
      {"error: unexpected argument '--ephemeral' found", "codex_cli_incompatible", ""},
      {"error: invalid value for \"--sandbox\"", "codex_cli_incompatible", ""},
      {"unknown option --json; also: not logged in", "codex_cli_incompatible", ""},
      {"The image_generation tool is not available in this session", "codex_image_generation_unavailable", ""},
      {"To create an image, Sign in with ChatGPT", "codex_image_generation_unavailable", ""},
      {"Please sign in with ChatGPT", "codex_exec_failed", ""},
      {"Error: Not logged in. Run codex login", "codex_not_logged_in", ""},
      {"HTTP 401 UNAUTHORIZED", "codex_not_logged_in", ""},
      {"rate limit reached for model gpt-x", "codex_usage_limit", ""},
      {"model 'gpt-9' not found", "codex_model_unavailable", ""},
      {"model is overloaded", "codex_exec_failed", ""},
      {"request error: dns error: failed to lookup address information", "codex_network_error", "dns"},
      {"failed to connect to proxy 127.0.0.1:9", "codex_network_error", "proxy"},
      {"TLS error: certificate verify failed", "codex_network_error", "certificate"},
      {"stream disconnected: operation timed out", "codex_network_error", "timeout"},
      {"Connection error: failed to connect", "codex_network_error", "connection"},
      {"", "codex_exec_failed", ""},
  };
  testing::expectClassifications(rows, mapCodexProcessError);
  EXPECT_EQ(mapCodexProcessError("dns error").Message,
            "Codex CLI 无法解析 OpenAI 服务地址，请检查网络或 DNS 设置后重试。");
}

TEST(ClassifyCodexExecFailure, KeepsSpecificErrorsAndClassifiesTheRest) {
  const Error cancelled = newBridgeError("Codex 请求已取消。", "codex_cancelled");
  // Carries the same code as the fallback, which is what makes it count as unspecific.
  const Error generic = newBridgeError("Codex CLI 执行失败，请检查 Codex 状态后重试。", "codex_exec_failed");

  // "rate limit" alone would give codex_usage_limit, so the kept code proves that the evidence was
  // not consulted.
  auto kept = classifyCodexExecFailure(cancelled, "rate limit", {});
  EXPECT_EQ(kept.bridge()->Code, "codex_cancelled");
  EXPECT_FALSE(kept.bridge()->SupportCode.empty());
  // Compared by prefix, since the digits of the support code follow.
  EXPECT_TRUE(kept.bridge()->Message.starts_with("Codex 请求已取消。 若问题持续，请向客服提供支持编号 QXT-"));

  // With standard error empty, the events alone decide: the first matches no row, the second
  // contains "usage limit".
  auto fromEvents = classifyCodexExecFailure(generic, "", {"Reconnecting...", "You've hit your usage limit"});
  EXPECT_EQ(fromEvents.bridge()->Code, "codex_usage_limit");
  EXPECT_FALSE(fromEvents.bridge()->SupportCode.empty());

  // White space trims to nothing, so the generic error itself comes back, now with a support code.
  auto unexplained = classifyCodexExecFailure(generic, " \n", {});
  EXPECT_EQ(unexplained.bridge()->Code, "codex_exec_failed");
  EXPECT_FALSE(unexplained.bridge()->SupportCode.empty());

  // Without evidence a system error stays one, and so has no record that could hold a support
  // code.
  auto system = classifyCodexExecFailure(Error::system("broken pipe"), "", {});
  EXPECT_EQ(system.bridge(), nullptr);
}

}  // namespace
}  // namespace zcb::codex
