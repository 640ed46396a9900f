// Turns one decoded request into exactly one terminal reply: "bridge-started",
// the handler's own progress, then a "result" or one "error". Which handler
// serves an operation is the caller's table.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/framing.h"
#include "core/images.h"
#include "core/json.h"
#include "core/progress.h"
#include "core/version.h"
#include "core/world.h"

namespace zcb {

inline constexpr std::string_view bridgeVersion = productVersion;
inline constexpr std::int64_t protocolVersion = 2;
inline constexpr std::int64_t minimumCompatibleProtocolVersion = 1;
inline constexpr std::string_view minimumExtensionVersion = "2.1.3";
inline constexpr std::size_t maxRequestIDCodePoints = 128;

// What a handler receives. `payload` is always an object, empty when the
// request's payload was missing or not an object.
struct request {
  const ContextPtr& ctx;
  nativeWriter& writer;
  const zcb::world& world;
  const std::string& requestID;
  const json& payload;
  const json& client;
  // The origin of the calling extension as the browser names it to the host
  // (its first argument), or empty.
  std::string_view callerOrigin;

  // Every "progress" frame of this request goes through here.
  [[nodiscard]] progressReporter progress() const { return progressReporter(writer, requestID); }
};

// The images of a generate operation, delivered as image frames.
struct imageReply {
  std::vector<generatedImage> images;
  std::string provider;
  std::string model;
};

// A "result" whose `data` is the object, or the image frames.
using handlerReply = std::variant<json, imageReply>;

using handler = std::function<Result<handlerReply>(const request&)>;

// One row of an operation table: the trimmed operation name and its handler.
struct operation {
  std::string_view name;
  handler run;
};

void workerMain(const ContextPtr& ctx, nativeWriter& writer, const world& world, std::string_view requestID,
                std::string_view operation, const json& payload, const json& client,
                std::span<const zcb::operation> operations, std::string_view callerOrigin = {});

void sendError(nativeWriter& writer, std::string_view requestID, const Error& error);

Result<void> ensureClientCompatibility(const json& client);

}  // namespace zcb
