#include "core/dispatch.h"

#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "codex/analyze.h"
#include "codex/generate.h"
#include "codex/status.h"
#include "core/text.h"
#include "platform/stdio.h"

namespace zcb {

namespace {

constexpr std::string_view unsupportedOperationMessage = "不支持的本机桥接操作。";
constexpr std::string_view unsupportedOperationCode = "unsupported_operation";
constexpr std::string_view genericErrorMessage = "Zarvelo Codex 桥接发生意外错误。";
constexpr std::string_view genericErrorCode = "codex_bridge_error";
constexpr std::string_view malformedClientMessage = "扩展发送的本机连接协议版本不正确。";
constexpr std::string_view incompatibleClientMessage = "当前绘影通版本与本机连接器协议不兼容，请更新连接器或扩展。";
constexpr std::string_view incompatibleClientCode = "codex_protocol_incompatible";

using handler = std::function<Result<handlerReply>(const request&)>;

struct operation {
  std::string_view name;
  handler run;
};

// Operations join this table as their handlers are built; until then a
// request for one is answered as unsupported.
std::span<const operation> operations() {
  static const std::vector<operation> table = {
      {"status", [](const request& r) { return codex::getStatus(r.ctx); }},
      {"analyze", codex::handleAnalyze},
      {"generate",
       [](const request& r) -> Result<handlerReply> {
         auto images = codex::handleGenerate(r);
         if (!images) return fail(images.error());
         return imageReply{std::move(*images), std::string(codexImageProvider), std::string(codexImageModel)};
       }},
  };
  return table;
}

std::optional<handler> findHandler(std::string_view name) {
  for (const auto& entry : operations()) {
    if (entry.name == name) return entry.run;
  }
  return std::nullopt;
}

// A client version member: absent or null reads as 0, anything but a JSON
// integer that fits 64 bits is malformed.
bool readVersion(const json& value, std::int64_t& into) {
  if (value.is_null()) return true;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    into = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return true;
  }
  if (!value.is_number_integer()) return false;
  into = value.get<std::int64_t>();
  return true;
}

}  // namespace

Result<void> ensureClientCompatibility(const json& client) {
  if (client.is_null()) return {};
  const auto malformed = [] {
    return fail(newBridgeError(std::string(malformedClientMessage), std::string(incompatibleClientCode)));
  };
  if (!client.is_object()) return malformed();
  std::int64_t speaks = 0;
  std::int64_t accepts = 0;
  for (const auto& [key, value] : client.items()) {
    if (equalFoldASCII(key, "protocolVersion") && !readVersion(value, speaks)) return malformed();
    if (equalFoldASCII(key, "minimumCompatibleProtocolVersion") && !readVersion(value, accepts)) {
      return malformed();
    }
  }
  if (speaks == 0) speaks = 1;
  if (accepts == 0) accepts = 1;
  if (speaks < minimumCompatibleProtocolVersion || accepts > protocolVersion) {
    return fail(newBridgeError(std::string(incompatibleClientMessage), std::string(incompatibleClientCode)));
  }
  return {};
}

void sendError(nativeWriter& writer, std::string_view requestID, const Error& error) {
  const bridgeError generic = newBridgeError(std::string(genericErrorMessage), std::string(genericErrorCode));
  const bridgeError& shown = error.bridge() != nullptr ? *error.bridge() : generic;
  if (error.bridge() == nullptr) {
    // The user sees the generic error; the cause goes to standard error,
    // which the browser keeps in its own log.
    const std::string line = "zarvelo_codex_bridge: " + error.text() + "\n";
    (void)platform::standardError().write(line);
  }
  (void)writer.send({
      {"type", "error"},
      {"requestId", requestID},
      {"error", shown.Message},
      {"errorCode", shown.Code},
      {"errorSubtype", shown.Subtype},
      {"supportCode", shown.SupportCode},
  });
}

void workerMain(const ContextPtr& ctx, nativeWriter& writer, std::string_view requestID, std::string_view operation,
                const json& payload, const json& client) {
  const std::string id = truncate(requestID, maxRequestIDCodePoints);
  (void)writer.send({{"type", "progress"}, {"requestId", id}, {"stage", "bridge-started"}});

  static const json emptyPayload = json::object();
  const json& arguments = payload.is_object() ? payload : emptyPayload;

  if (auto compatible = ensureClientCompatibility(client); !compatible) {
    sendError(writer, id, compatible.error());
    return;
  }
  const auto run = findHandler(trimSpace(operation));
  if (!run) {
    sendError(writer, id, newBridgeError(std::string(unsupportedOperationMessage), std::string(unsupportedOperationCode)));
    return;
  }
  auto reply = (*run)(request{.ctx = ctx, .writer = writer, .requestID = id, .payload = arguments, .client = client});
  if (!reply) {
    sendError(writer, id, reply.error());
    return;
  }
  if (auto* images = std::get_if<imageReply>(&*reply)) {
    sendImagesWithMeta(writer, id, images->images, images->provider, images->model);
    return;
  }
  (void)writer.send({{"type", "result"}, {"requestId", id}, {"data", std::move(std::get<json>(*reply))}});
}

}  // namespace zcb
