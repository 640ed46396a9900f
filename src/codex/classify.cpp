#include "codex/classify.h"

#include <array>
#include <vector>

#include "core/text.h"

namespace zcb::codex {

namespace {

struct classification {
  std::vector<std::string_view> any;   // one of these must occur...
  std::vector<std::string_view> also;  // ...and, when given, one of these too
  std::string_view code;
  std::string_view subtype;
  std::string_view message;
};

constexpr std::string_view execFailedCode = "codex_exec_failed";
constexpr std::string_view execFailedMessage = "Codex CLI 执行失败，请检查 Codex 状态后重试。";
constexpr std::string_view imageUnavailableMessage =
    "当前 Codex 会话没有内置生图能力。请确认使用 ChatGPT 账号登录并更新 Codex CLI。";

// Order matters: many texts match several rows, and the first one decides.
const std::array<classification, 11>& classifications() {
  static const std::array<classification, 11> table = {{
      {{"unexpected argument", "unexpected option", "unrecognized option", "unknown option", "wasn't expected",
        "invalid value for '--", "invalid value for \"--"},
       {}, "codex_cli_incompatible", "",
       "当前 Codex CLI 与连接器命令不兼容，请重新运行连接器安装程序更新 Codex CLI。"},
      {{"image_generation tool is not available", "image generation tool is not available",
        "built-in image_gen tool is not available", "built-in image generation is not available",
        "image generation is only available", "image_generation is only available"},
       {}, "codex_image_generation_unavailable", "", imageUnavailableMessage},
      {{"image"}, {"sign in with chatgpt", "login with chatgpt", "log in with chatgpt"},
       "codex_image_generation_unavailable", "", imageUnavailableMessage},
      {{"not logged in", "login required", "please log in", "please run codex login", "unauthorized",
        "authentication failed", "access token expired", "invalid access token"},
       {}, "codex_not_logged_in", "", "Codex 尚未登录或登录已失效。请先运行 codex login。"},
      {{"usage limit", "rate limit", "quota"}, {}, "codex_usage_limit", "",
       "已达到 Codex 使用额度或频率限制，请稍后再试或检查 Codex 用量。"},
      {{"model"}, {"not found", "unsupported"}, "codex_model_unavailable", "", "当前 Codex 账号不支持所选模型。"},
      {{"dns error", "failed to lookup address", "name or service not known", "nodename nor servname", "getaddrinfo",
        "could not resolve host"},
       {}, "codex_network_error", "dns", "Codex CLI 无法解析 OpenAI 服务地址，请检查网络或 DNS 设置后重试。"},
      {{"proxy error", "proxy connect", "tunnel connection failed", "failed to connect to proxy"}, {},
       "codex_network_error", "proxy", "Codex CLI 通过代理连接 OpenAI 失败，请检查系统代理后重试。"},
      {{"tls error", "certificate verify", "certificate validation", "ssl certificate", "unknown issuer"}, {},
       "codex_network_error", "certificate", "Codex CLI 的安全证书校验失败，请检查证书或代理设置后重试。"},
      {{"request timed out", "operation timed out"}, {}, "codex_network_error", "timeout",
       "Codex CLI 等待 OpenAI 响应超时，请检查网络后手动重试。"},
      {{"network error", "connection error", "failed to connect"}, {}, "codex_network_error", "connection",
       "Codex CLI 无法连接 OpenAI 服务，请检查网络或代理设置后重试。"},
  }};
  return table;
}

}  // namespace

bridgeError mapCodexProcessError(std::string_view text) {
  const auto lower = toLowerASCII(text);
  for (const auto& row : classifications()) {
    if (containsAny(lower, row.any) && (row.also.empty() || containsAny(lower, row.also))) {
      return bridgeError{std::string(row.message), std::string(row.code), "", std::string(row.subtype)};
    }
  }
  return newBridgeError(std::string(execFailedMessage), std::string(execFailedCode));
}

Error classifyCodexExecFailure(const Error& error, std::string_view stderrTail,
                               const std::vector<std::string>& eventErrors) {
  if (const auto* known = error.bridge(); known != nullptr && known->Code != execFailedCode) {
    return ensureSupportCode(error);
  }
  std::string evidence(stderrTail);
  evidence += '\n';
  for (std::size_t i = 0; i < eventErrors.size(); ++i) evidence += (i == 0 ? "" : "\n") + eventErrors[i];
  const auto trimmed = trimSpace(evidence);
  if (!trimmed.empty()) return ensureSupportCode(mapCodexProcessError(trimmed));
  return ensureSupportCode(error);
}

}  // namespace zcb::codex
