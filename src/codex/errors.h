// Every failure the Codex provider reports, each code and message declared
// once. Codes are what the extension acts on; messages are what the user reads.
#pragma once

#include <string_view>

namespace zcb::codex {

namespace errorCode {
inline constexpr std::string_view notInstalled = "codex_not_installed";
inline constexpr std::string_view notLoggedIn = "codex_not_logged_in";
inline constexpr std::string_view cliIncompatible = "codex_cli_incompatible";
inline constexpr std::string_view imageGenerationUnavailable = "codex_image_generation_unavailable";
inline constexpr std::string_view statusTimeout = "codex_status_timeout";  // a probe ran out of time
inline constexpr std::string_view cancelled = "codex_cancelled";
inline constexpr std::string_view timeout = "codex_timeout";  // an exec run ran out of time
inline constexpr std::string_view emptyResponse = "codex_empty_response";
inline constexpr std::string_view execFailed = "codex_exec_failed";  // a failure no row of the table names
inline constexpr std::string_view usageLimit = "codex_usage_limit";
inline constexpr std::string_view modelUnavailable = "codex_model_unavailable";
inline constexpr std::string_view networkError = "codex_network_error";  // with a subtype
inline constexpr std::string_view badResponse = "codex_bad_response";
inline constexpr std::string_view imageNotGenerated = "codex_image_not_generated";
inline constexpr std::string_view imageMissing = "codex_image_missing";
inline constexpr std::string_view imageTooLarge = "codex_image_too_large";
inline constexpr std::string_view imageInvalid = "codex_image_invalid";
}  // namespace errorCode

namespace errorText {
inline constexpr std::string_view notInstalled = "没有找到 Codex CLI。请先安装 Codex，再重新安装 Zarvelo Codex 桥接。";
inline constexpr std::string_view notLoggedIn = "Codex 尚未登录或登录已失效。请先运行 codex login。";
inline constexpr std::string_view cliIncompatible =
    "当前 Codex CLI 与连接器命令不兼容，请重新运行连接器安装程序更新 Codex CLI。";
inline constexpr std::string_view imageGenerationUnavailable =
    "当前 Codex 会话没有内置生图能力。请确认使用 ChatGPT 账号登录并更新 Codex CLI。";
inline constexpr std::string_view statusTimeout = "Codex CLI 状态检查超时。";
inline constexpr std::string_view cancelled = "Codex 请求已取消。";
inline constexpr std::string_view timeout = "Codex 处理超时，请稍后重试。";
inline constexpr std::string_view emptyResponse = "Codex 没有返回结果。";
inline constexpr std::string_view execFailed = "Codex CLI 执行失败，请检查 Codex 状态后重试。";
inline constexpr std::string_view usageLimit = "已达到 Codex 使用额度或频率限制，请稍后再试或检查 Codex 用量。";
inline constexpr std::string_view modelUnavailable = "当前 Codex 账号不支持所选模型。";
inline constexpr std::string_view networkDNS = "Codex CLI 无法解析 OpenAI 服务地址，请检查网络或 DNS 设置后重试。";
inline constexpr std::string_view networkProxy = "Codex CLI 通过代理连接 OpenAI 失败，请检查系统代理后重试。";
inline constexpr std::string_view networkCertificate = "Codex CLI 的安全证书校验失败，请检查证书或代理设置后重试。";
inline constexpr std::string_view networkTimeout = "Codex CLI 等待 OpenAI 响应超时，请检查网络后手动重试。";
inline constexpr std::string_view networkConnection = "Codex CLI 无法连接 OpenAI 服务，请检查网络或代理设置后重试。";
inline constexpr std::string_view invalidModel = "Codex 模型名称不合法。";
inline constexpr std::string_view badResponse = "Codex 返回的识图结果格式不正确。";
inline constexpr std::string_view referenceCount = "参考图数量不正确，最多支持 4 张。";
inline constexpr std::string_view imageMissing = "Codex 生图文件无法读取。";
inline constexpr std::string_view imageTooLarge = "Codex 生图文件过大，无法返回插件。";
inline constexpr std::string_view imageInvalid = "Codex 生图文件格式不受支持。";

// The sentences of the runtime state's `Issue`, which also become the
// messages of a refused run.
inline constexpr std::string_view notLoggedInIssue = "Codex CLI 尚未登录或登录已失效。";
inline constexpr std::string_view incompatibleIssue =
    "Codex CLI 版本过旧或命令能力不完整，请重新运行连接器安装程序更新 Codex CLI。";
inline constexpr std::string_view needsChatGPTIssue = "Codex CLI 已登录，但内置生图需要使用 ChatGPT 账号登录。";

// "Codex 本轮没有完成第 <n> 张图片生成。", one of the two retry sentences,
// then the support code sentence.
inline constexpr std::string_view notGeneratedOpening = "Codex 本轮没有完成第 ";
inline constexpr std::string_view notGeneratedMiddle = " 张图片生成。";
inline constexpr std::string_view recoveryUsedSentence =
    "连接器只在确认第一次没有发起图片工具时安全补发了一次；第二次仍未生成图片，不会继续重试。";
inline constexpr std::string_view noRetrySentence = "本次未自动重试，以免重复计费；请稍后重试一次。";
inline constexpr std::string_view notGeneratedClosing = "若问题持续，请向客服提供支持编号 ";
inline constexpr std::string_view notGeneratedEnd = "。";
}  // namespace errorText

}  // namespace zcb::codex
