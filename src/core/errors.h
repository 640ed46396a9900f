// The protocol's own failures and those of the shared input checks, each
// declared once: the code the extension acts on, the subtype, the message.
#pragma once

#include "base/error.h"

namespace zcb {

enum class coreFailure {
  incompleteFrame,       // the input ended inside a frame
  badFrameSize,          // a frame length of 0 or over the limit
  invalidJSON,           // the body is no JSON object of the envelope's shape
  unsupportedOperation,  // no handler serves the operation
  bridgeFailure,         // the generic error that stands for any system error
  malformedClient,       // the client's protocol versions are not integers
  incompatibleClient,    // the client's protocol versions do not meet ours
  emptyPrompt,
  promptTooLong,
  invalidModel,  // the provider words the message
  badImageFormat,
  badImageData,
  imageTooLarge,
};

constexpr failureKind describe(coreFailure failure) {
  switch (failure) {
    case coreFailure::incompleteFrame: return {"invalid_native_message", "", "本机桥接收到不完整消息。"};
    case coreFailure::badFrameSize: return {"invalid_native_message", "", "本机桥接请求大小不合法。"};
    case coreFailure::invalidJSON: return {"invalid_native_message", "", "本机桥接请求不是有效 JSON。"};
    case coreFailure::unsupportedOperation: return {"unsupported_operation", "", "不支持的本机桥接操作。"};
    case coreFailure::bridgeFailure: return {"codex_bridge_error", "", "Zarvelo Codex 桥接发生意外错误。"};
    case coreFailure::malformedClient:
      return {"codex_protocol_incompatible", "", "扩展发送的本机连接协议版本不正确。"};
    case coreFailure::incompatibleClient:
      return {"codex_protocol_incompatible", "", "当前绘影通版本与本机连接器协议不兼容，请更新连接器或扩展。"};
    case coreFailure::emptyPrompt: return {"empty_prompt", "", "提示词为空。"};
    case coreFailure::promptTooLong: return {"prompt_too_long", "", "提示词过长，请缩短后重试。"};
    case coreFailure::invalidModel: return {"invalid_model", "", ""};
    case coreFailure::badImageFormat: return {"invalid_image_input", "", "图片数据格式不正确。"};
    case coreFailure::badImageData: return {"invalid_image_input", "", "图片数据无法解码。"};
    case coreFailure::imageTooLarge: return {"image_too_large", "", "单张图片必须小于 24MB。"};
  }
  return describe(coreFailure::bridgeFailure);
}

inline bridgeError errorFor(coreFailure failure) { return newBridgeError(describe(failure)); }

}  // namespace zcb
