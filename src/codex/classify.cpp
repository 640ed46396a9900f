#include "codex/classify.h"

#include <array>

#include "base/text.h"
#include "codex/errors.h"
#include "core/classify.h"
#include "core/support_code.h"

namespace zcb::codex {

namespace {

// Order matters: many texts match several rows, and the first one decides.
const std::array<textRow<codexFailure>, 11>& classifications() {
  static const std::array<textRow<codexFailure>, 11> table = {{
      {{"unexpected argument", "unexpected option", "unrecognized option", "unknown option", "wasn't expected",
        "invalid value for '--", "invalid value for \"--"},
       {}, codexFailure::cliIncompatible},
      {{"image_generation tool is not available", "image generation tool is not available",
        "built-in image_gen tool is not available", "built-in image generation is not available",
        "image generation is only available", "image_generation is only available"},
       {}, codexFailure::imageGenerationUnavailable},
      {{"image"}, {"sign in with chatgpt", "login with chatgpt", "log in with chatgpt"},
       codexFailure::imageGenerationUnavailable},
      {{"not logged in", "login required", "please log in", "please run codex login", "unauthorized",
        "authentication failed", "access token expired", "invalid access token"},
       {}, codexFailure::notLoggedIn},
      {{"usage limit", "rate limit", "quota"}, {}, codexFailure::usageLimit},
      {{"model"}, {"not found", "unsupported"}, codexFailure::modelUnavailable},
      {{"dns error", "failed to lookup address", "name or service not known", "nodename nor servname", "getaddrinfo",
        "could not resolve host"},
       {}, codexFailure::networkDNS},
      {{"proxy error", "proxy connect", "tunnel connection failed", "failed to connect to proxy"}, {},
       codexFailure::networkProxy},
      {{"tls error", "certificate verify", "certificate validation", "ssl certificate", "unknown issuer"}, {},
       codexFailure::networkCertificate},
      {{"request timed out", "operation timed out"}, {}, codexFailure::networkTimeout},
      {{"network error", "connection error", "failed to connect"}, {}, codexFailure::networkConnection},
  }};
  return table;
}

}  // namespace

bridgeError mapCodexProcessError(std::string_view text) {
  const auto verdict = firstMatchingRow<codexFailure>(classifications(), toLowerASCII(text));
  return errorFor(verdict.value_or(codexFailure::execFailed));
}

Error classifyCodexExecFailure(const Error& error, std::string_view stderrTail,
                               const std::vector<std::string>& eventErrors) {
  if (const auto* known = error.bridge(); known != nullptr && known->Code != codeOf(codexFailure::execFailed)) {
    return ensureSupportCode(error);
  }
  const std::string evidence = joinFailureTexts({stderrTail}, eventErrors);
  if (const auto trimmed = trimSpace(evidence); !trimmed.empty()) return ensureSupportCode(mapCodexProcessError(trimmed));
  return ensureSupportCode(error);
}

std::string joinFailureTexts(std::initializer_list<std::string_view> texts, const std::vector<std::string>& eventErrors) {
  std::string joined;
  for (const auto text : texts) joined.append(text).append("\n");
  for (std::size_t i = 0; i < eventErrors.size(); ++i) joined.append(i == 0 ? "" : "\n").append(eventErrors[i]);
  return joined;
}

}  // namespace zcb::codex
