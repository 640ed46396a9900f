#include "doubao/classify.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/classifications.h"

namespace zcb::doubao {
namespace {

TEST(MapDoubaoProcessError, TheFirstMatchingRowDecides) {
  const testing::classifiedText rows[] = {
      {"error: Unknown Option '--effort'", "doubao_cli_incompatible", ""},
      {"unknown option --model; model not found", "doubao_cli_incompatible", ""},
      {"request failed: CERT_HAS_EXPIRED", "doubao_network_error", "certificate"},
      {"self-signed certificate in chain; unauthorized", "doubao_network_error", "certificate"},
      {"Error: Not logged in", "doubao_not_logged_in", ""},
      {"token expired", "doubao_not_logged_in", ""},
      {"请先登录豆包", "doubao_not_logged_in", ""},
      {"HTTP 429 from server", "doubao_usage_limit", ""},
      {"status:429", "doubao_usage_limit", ""},
      // Digits of an identifier or a port are no status.
      {"getaddrinfo ENOTFOUND api.example (session 5f3a429b-77c1)", "doubao_network_error", "dns"},
      {"getaddrinfo ENOTFOUND api.example (session s-429)", "doubao_network_error", "dns"},
      {"connect ECONNREFUSED 127.0.0.1:14290", "doubao_network_error", "connection"},
      {"已超出额度", "doubao_usage_limit", ""},
      {"model seedream-x not found", "doubao_model_unavailable", ""},
      {"模型不可用", "doubao_model_unavailable", ""},
      {"getaddrinfo ENOTFOUND api.example", "doubao_network_error", "dns"},
      {"connect ECONNREFUSED 127.0.0.1:443", "doubao_network_error", "connection"},
      {"proxy refused", "doubao_network_error", "proxy"},
      {"request timed out", "doubao_network_error", "timeout"},
      {"something else went wrong", "doubao_exec_failed", ""},
      {"", "doubao_exec_failed", ""},
  };
  testing::expectClassifications(rows, mapDoubaoProcessError);
  EXPECT_EQ(mapDoubaoProcessError("fetch failed").Message, "豆包网络连接失败，请检查网络设置后重试。");
}

TEST(DoubaoNetworkSubtype, ReadsTheLoweredText) {
  const std::pair<const char*, const char*> rows[] = {
      {"unknown issuer", "certificate"}, {"tunnel connection failed", "proxy"}, {"eai_again", "dns"},
      {"deadline exceeded", "timeout"},  {"socket hang up", "connection"},      {"all good", ""},
      {"certificate via proxy", "certificate"},
  };
  for (const auto& [text, subtype] : rows) EXPECT_EQ(doubaoNetworkSubtype(text), subtype) << text;
}

}  // namespace
}  // namespace zcb::doubao
