// Every failure the Codex provider reports, each declared once: the code the
// extension acts on, the subtype, the message the user reads.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/errors.h"

namespace zcb::codex {

enum class codexFailure {
  notInstalled,
  notLoggedIn,
  cliIncompatible,             // the CLI refused the host's command line
  imageGenerationUnavailable,  // the CLI said it cannot generate images
  // The runtime state's `Issue` sentences; a refused run reports them as they are.
  cannotStartIssue,  // the CLI cannot run on this machine: reinstalling it is the remedy
  notLoggedInIssue,
  runtimeIncompatibleIssue,
  needsChatGPTIssue,
  statusTimeout,  // a probe ran out of time
  cancelled,
  timeout,  // an exec run ran out of time
  emptyResponse,
  execFailed,  // a failure no row of the classification names
  usageLimit,
  modelUnavailable,
  networkDNS,
  networkProxy,
  networkCertificate,
  networkTimeout,
  networkConnection,
  invalidModel,
  badResponse,
  referenceCount,
  imageNotGenerated,  // the message is composed: see notGenerated below
  imageMissing,
  imageTooLarge,
  imageInvalid,
};

// The code of every network failure; the subtype tells them apart.
inline constexpr std::string_view networkErrorCode = "codex_network_error";

constexpr failureKind describe(codexFailure failure) {
  constexpr std::string_view network = networkErrorCode;
  switch (failure) {
    case codexFailure::notInstalled:
      return {"codex_not_installed", "", "没有找到 Codex CLI。请先安装 Codex，再重新安装 Zarvelo Codex 桥接。"};
    case codexFailure::notLoggedIn:
      return {"codex_not_logged_in", "", "Codex 尚未登录或登录已失效。请先运行 codex login。"};
    case codexFailure::cliIncompatible:
      return {"codex_cli_incompatible", "", "当前 Codex CLI 与连接器命令不兼容，请重新运行连接器安装程序更新 Codex CLI。"};
    case codexFailure::imageGenerationUnavailable:
      return {"codex_image_generation_unavailable", "",
              "当前 Codex 会话没有内置生图能力。请确认使用 ChatGPT 账号登录并更新 Codex CLI。"};
    case codexFailure::cannotStartIssue:
      return {"codex_cli_incompatible", "", "Codex CLI 无法在本机启动，请重新安装 Codex CLI。"};
    case codexFailure::notLoggedInIssue: return {"codex_not_logged_in", "", "Codex CLI 尚未登录或登录已失效。"};
    case codexFailure::runtimeIncompatibleIssue:
      return {"codex_cli_incompatible", "", "Codex CLI 版本过旧或命令能力不完整，请重新运行连接器安装程序更新 Codex CLI。"};
    case codexFailure::needsChatGPTIssue:
      return {"codex_image_generation_unavailable", "", "Codex CLI 已登录，但内置生图需要使用 ChatGPT 账号登录。"};
    case codexFailure::statusTimeout: return {"codex_status_timeout", "", "Codex CLI 状态检查超时。"};
    case codexFailure::cancelled: return {"codex_cancelled", "", "Codex 请求已取消。"};
    case codexFailure::timeout: return {"codex_timeout", "", "Codex 处理超时，请稍后重试。"};
    case codexFailure::emptyResponse: return {"codex_empty_response", "", "Codex 没有返回结果。"};
    case codexFailure::execFailed: return {"codex_exec_failed", "", "Codex CLI 执行失败，请检查 Codex 状态后重试。"};
    case codexFailure::usageLimit:
      return {"codex_usage_limit", "", "已达到 Codex 使用额度或频率限制，请稍后再试或检查 Codex 用量。"};
    case codexFailure::modelUnavailable: return {"codex_model_unavailable", "", "当前 Codex 账号不支持所选模型。"};
    case codexFailure::networkDNS:
      return {network, "dns", "Codex CLI 无法解析 OpenAI 服务地址，请检查网络或 DNS 设置后重试。"};
    case codexFailure::networkProxy:
      return {network, "proxy", "Codex CLI 通过代理连接 OpenAI 失败，请检查系统代理后重试。"};
    case codexFailure::networkCertificate:
      return {network, "certificate", "Codex CLI 的安全证书校验失败，请检查证书或代理设置后重试。"};
    case codexFailure::networkTimeout:
      return {network, "timeout", "Codex CLI 等待 OpenAI 响应超时，请检查网络后手动重试。"};
    case codexFailure::networkConnection:
      return {network, "connection", "Codex CLI 无法连接 OpenAI 服务，请检查网络或代理设置后重试。"};
    case codexFailure::invalidModel: return {describe(coreFailure::invalidModel).code, "", "Codex 模型名称不合法。"};
    case codexFailure::badResponse: return {"codex_bad_response", "", "Codex 返回的识图结果格式不正确。"};
    case codexFailure::referenceCount:
      return {describe(coreFailure::badImageFormat).code, "", "参考图数量不正确，最多支持 4 张。"};
    case codexFailure::imageNotGenerated: return {"codex_image_not_generated", "", ""};
    case codexFailure::imageMissing: return {"codex_image_missing", "", "Codex 生图文件无法读取。"};
    case codexFailure::imageTooLarge: return {"codex_image_too_large", "", "Codex 生图文件过大，无法返回插件。"};
    case codexFailure::imageInvalid: return {"codex_image_invalid", "", "Codex 生图文件格式不受支持。"};
  }
  return describe(codexFailure::execFailed);
}

inline bridgeError errorFor(codexFailure failure) { return newBridgeError(describe(failure)); }

inline constexpr std::string_view codeOf(codexFailure failure) { return describe(failure).code; }

// "Codex 本轮没有完成第 <n> 张图片生成。", one of the two retry sentences, then
// the sentence with the support code.
namespace notGenerated {
inline constexpr std::string_view opening = "Codex 本轮没有完成第 ";
inline constexpr std::string_view middle = " 张图片生成。";
inline constexpr std::string_view recoveryUsed =
    "连接器只在确认第一次没有发起图片工具时安全补发了一次；第二次仍未生成图片，不会继续重试。";
inline constexpr std::string_view noRetry = "本次未自动重试，以免重复计费；请稍后重试一次。";
inline constexpr std::string_view supportCode = "若问题持续，请向客服提供支持编号 ";
inline constexpr std::string_view end = "。";
}  // namespace notGenerated

}  // namespace zcb::codex
