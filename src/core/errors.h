// The protocol's own failures, each code and message declared once. Codes
// are what the extension acts on; messages are what the user reads.
#pragma once

#include <string_view>

namespace zcb {

namespace errorCode {
inline constexpr std::string_view invalidNativeMessage = "invalid_native_message";  // the frame or envelope is bad
inline constexpr std::string_view unsupportedOperation = "unsupported_operation";    // no handler serves it
inline constexpr std::string_view bridgeFailure = "codex_bridge_error";              // any system error
inline constexpr std::string_view protocolIncompatible = "codex_protocol_incompatible";
inline constexpr std::string_view emptyPrompt = "empty_prompt";
inline constexpr std::string_view promptTooLong = "prompt_too_long";
inline constexpr std::string_view invalidModel = "invalid_model";
inline constexpr std::string_view invalidImageInput = "invalid_image_input";
inline constexpr std::string_view imageTooLarge = "image_too_large";
}  // namespace errorCode

namespace errorText {
inline constexpr std::string_view incompleteFrame = "本机桥接收到不完整消息。";
inline constexpr std::string_view badFrameSize = "本机桥接请求大小不合法。";
inline constexpr std::string_view invalidJSON = "本机桥接请求不是有效 JSON。";
inline constexpr std::string_view unsupportedOperation = "不支持的本机桥接操作。";
inline constexpr std::string_view bridgeFailure = "Zarvelo Codex 桥接发生意外错误。";
inline constexpr std::string_view malformedClient = "扩展发送的本机连接协议版本不正确。";
inline constexpr std::string_view incompatibleClient = "当前绘影通版本与本机连接器协议不兼容，请更新连接器或扩展。";
inline constexpr std::string_view emptyPrompt = "提示词为空。";
inline constexpr std::string_view promptTooLong = "提示词过长，请缩短后重试。";
inline constexpr std::string_view badImageFormat = "图片数据格式不正确。";
inline constexpr std::string_view badImageData = "图片数据无法解码。";
inline constexpr std::string_view imageTooLarge = "单张图片必须小于 24MB。";
}  // namespace errorText

}  // namespace zcb
