// Every failure the Doubao provider reports, each declared once: the code the
// extension acts on, the subtype, the message the user reads.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/errors.h"

namespace zcb::doubao {

enum class doubaoFailure {
  platformUnsupported,
  notInstalled,
  notInstalledStatus,  // the status report's wording of the same
  cancelled,
  timeout,  // any of the provider's time limits
  cliIncompatible,
  cannotStart,  // the CLI cannot run on this machine: reinstalling it is the remedy
  notLoggedIn,
  usageLimit,
  modelUnavailable,
  network,  // the subtype comes from the text that was classified
  execFailed,
  fileError,  // the temporary image files could not be prepared
  invalidModel,
  badResponse,
  invalidImageModel,  // a generation model outside the seedream table
  badReferences,      // referenceImages not an array of at most ten
  imageNotGenerated,  // no allowed link in the reply nor in the export
  imageURLBlocked,
  imageTooLarge,
  imageInvalid,
};

constexpr failureKind describe(doubaoFailure failure) {
  switch (failure) {
    case doubaoFailure::platformUnsupported:
      return {"doubao_platform_unsupported", "", "当前 Windows 系统架构不支持本机豆包 CLI（仅支持 64 位 amd64）。"};
    case doubaoFailure::notInstalled:
      return {"doubao_cli_not_installed", "",
              "未找到豆包 CLI（doubao）。请先运行 npm install -g @bytedance/doubao-cli 并完成 doubao login。"};
    case doubaoFailure::notInstalledStatus:
      return {"doubao_cli_not_installed", "",
              "未找到豆包 CLI（doubao）。请先运行 npm install -g @bytedance/doubao-cli 安装并完成 doubao login。"};
    case doubaoFailure::cancelled: return {"doubao_cancelled", "", "豆包请求已取消。"};
    case doubaoFailure::timeout: return {"doubao_timeout", "", "豆包请求处理超时，请重试。"};
    case doubaoFailure::cliIncompatible: return {"doubao_cli_incompatible", "", "当前豆包 CLI 与连接器不兼容，请更新豆包 CLI。"};
    case doubaoFailure::cannotStart:
      return {describe(doubaoFailure::cliIncompatible).code, "", "豆包 CLI 无法在本机启动，请重新安装豆包 CLI。"};
    case doubaoFailure::notLoggedIn: return {"doubao_not_logged_in", "", "豆包尚未登录或登录已失效。请先运行 doubao login。"};
    case doubaoFailure::usageLimit: return {"doubao_usage_limit", "", "已达到豆包使用额度或频率限制，请稍后重试。"};
    case doubaoFailure::modelUnavailable:
      return {"doubao_model_unavailable", "", "当前豆包账号无法使用所选模型，请更换模型后重试。"};
    case doubaoFailure::network: return {"doubao_network_error", "", "豆包网络连接失败，请检查网络设置后重试。"};
    case doubaoFailure::execFailed: return {"doubao_exec_failed", "", "豆包 CLI 执行失败，请检查豆包状态后重试。"};
    case doubaoFailure::fileError: return {"doubao_exec_failed", "", "无法准备本机豆包的临时图片文件，请重试。"};
    case doubaoFailure::invalidModel: return {describe(coreFailure::invalidModel).code, "", "豆包模型名称不合法。"};
    case doubaoFailure::badResponse: return {"doubao_bad_response", "", "豆包返回的识图结果格式不正确。"};
    case doubaoFailure::invalidImageModel: return {describe(coreFailure::invalidModel).code, "", "豆包生图模型不受支持。"};
    case doubaoFailure::badReferences:
      return {describe(coreFailure::badImageFormat).code, "", "参考图输入不正确，最多支持 10 张。"};
    case doubaoFailure::imageNotGenerated:
      return {"doubao_image_not_generated", "", "豆包没有返回可下载的原图链接，请重试。"};
    case doubaoFailure::imageURLBlocked: return {"doubao_image_url_blocked", "", "豆包返回了不受信任的图片下载地址。"};
    case doubaoFailure::imageTooLarge: return {"doubao_image_too_large", "", "豆包生成的图片超过 32MB，无法返回扩展。"};
    case doubaoFailure::imageInvalid: return {"doubao_image_invalid", "", "豆包返回的文件不是支持的图片格式。"};
  }
  return describe(doubaoFailure::execFailed);
}

inline bridgeError errorFor(doubaoFailure failure) { return newBridgeError(describe(failure)); }

}  // namespace zcb::doubao
