#include "doubao/classify.h"

#include <array>

#include "base/text.h"
#include "core/classify.h"
#include "doubao/errors.h"

namespace zcb::doubao {

namespace {

constexpr std::array<std::string_view, 11> optionErrorMarkers = {
    "unknown option",    "unknown argument",  "unknown command",    "unrecognized option", "unrecognized command",
    "unexpected argument", "unexpected option", "unsupported option", "invalid option",      "未知选项",
    "未知命令"};

// Order matters: the first row that matches decides.
const std::array<textRow<std::string_view>, 5>& subtypeRows() {
  static const std::array<textRow<std::string_view>, 5> rows = {{
      {{"certificate", "cert_has_expired", "unknown issuer", "tls error", "ssl error"}, {}, "certificate"},
      {{"proxy", "tunnel connection failed"}, {}, "proxy"},
      {{"getaddrinfo", "enotfound", "eai_again", "dns error", "no such host", "could not resolve"}, {}, "dns"},
      {{"timeout", "timed out", "etimedout", "deadline exceeded", "超时"}, {}, "timeout"},
      {{"network error", "fetch failed", "connection error", "connection refused", "connection reset",
        "failed to connect", "econnreset", "econnrefused", "enetunreach", "socket hang up"},
       {},
       "connection"},
  }};
  return rows;
}

// "429" as a status of its own, not digits inside an identifier or a number:
// a session ID or a port holding them says nothing of a usage limit.
bool holdsStatus429(std::string_view text) {
  const auto joins = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.';
  };
  for (auto at = text.find("429"); at != std::string_view::npos; at = text.find("429", at + 1)) {
    const bool before = at > 0 && joins(text[at - 1]);
    const bool after = at + 3 < text.size() && joins(text[at + 3]);
    if (!before && !after) return true;
  }
  return false;
}

bool isOptionError(std::string_view lowered) { return isDoubaoOptionError(lowered); }
bool isCertificateError(std::string_view lowered) { return doubaoNetworkSubtype(lowered) == "certificate"; }
bool isNetworkError(std::string_view lowered) { return !doubaoNetworkSubtype(lowered).empty(); }
bool saysNotLoggedIn(std::string_view lowered) { return doubaoNotLoggedIn.foundIn(lowered); }

// Order matters: "cert_has_expired" is a certificate error before "expired"
// can make it a login one, "unknown option" an incompatibility before the
// model row can see "unknown".
const std::array<textRow<doubaoFailure>, 6>& failureRows() {
  static const std::array<textRow<doubaoFailure>, 6> rows = {{
      {{}, {}, doubaoFailure::cliIncompatible, isOptionError},
      {{}, {}, doubaoFailure::network, isCertificateError},
      {{"please log in", "doubao login", "authentication failed", "invalid access token", "请先登录"},
       {},
       doubaoFailure::notLoggedIn,
       saysNotLoggedIn},
      {{"usage limit", "rate limit", "quota", "too many requests", "resource exhausted", "额度", "限流"},
       {},
       doubaoFailure::usageLimit,
       holdsStatus429},
      {{"model", "模型"},
       {"unavailable", "not available", "not found", "unsupported", "not supported", "invalid", "unknown", "不支持",
        "不可用", "不存在"},
       doubaoFailure::modelUnavailable},
      {{}, {}, doubaoFailure::network, isNetworkError},
  }};
  return rows;
}

}  // namespace

bridgeError mapDoubaoProcessError(std::string_view detail) {
  const std::string lowered = toLowerASCII(detail);
  const auto failure = firstMatchingRow<doubaoFailure>(failureRows(), lowered).value_or(doubaoFailure::execFailed);
  if (failure == doubaoFailure::network) return newDoubaoNetworkError(doubaoNetworkSubtype(lowered));
  return errorFor(failure);
}

std::string_view doubaoNetworkSubtype(std::string_view lowered) {
  return firstMatchingRow<std::string_view>(subtypeRows(), lowered).value_or(std::string_view());
}

bool isDoubaoOptionError(std::string_view lowered) { return containsAny(lowered, optionErrorMarkers); }

bridgeError newDoubaoNetworkError(std::string_view subtype) {
  auto error = errorFor(doubaoFailure::network);
  error.Subtype = std::string(subtype);
  return error;
}

}  // namespace zcb::doubao
