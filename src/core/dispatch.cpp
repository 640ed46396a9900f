#include "core/dispatch.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "core/errors.h"

namespace zcb {

namespace {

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
  const auto malformed = [] { return fail(errorFor(coreFailure::malformedClient)); };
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
    return fail(errorFor(coreFailure::incompatibleClient));
  }
  return {};
}

void sendError(nativeWriter& writer, std::string_view requestID, const Error& error) {
  const bridgeError generic = errorFor(coreFailure::bridgeFailure);
  // A system error reaches the user as the generic error alone; the host
  // writes nothing to standard error.
  const bridgeError& shown = error.bridge() != nullptr ? *error.bridge() : generic;
  (void)writer.send({
      {"type", "error"},
      {"requestId", requestID},
      {"error", shown.Message},
      {"errorCode", shown.Code},
      {"errorSubtype", shown.Subtype},
      {"supportCode", shown.SupportCode},
  });
}

void workerMain(const ContextPtr& ctx, nativeWriter& writer, const world& world, std::string_view requestID,
                std::string_view operation, const json& payload, const json& client,
                std::span<const zcb::operation> operations, std::string_view callerOrigin) {
  const std::string id = truncate(requestID, maxRequestIDCodePoints);
  progressReporter(writer, id).stage("bridge-started");

  static const json emptyPayload = json::object();
  const json& arguments = payload.is_object() ? payload : emptyPayload;

  if (auto compatible = ensureClientCompatibility(client); !compatible) {
    sendError(writer, id, compatible.error());
    return;
  }
  const std::string_view name = trimSpace(operation);
  const auto row = std::ranges::find(operations, name, &zcb::operation::name);
  if (row == operations.end() || !row->run) {
    sendError(writer, id, errorFor(coreFailure::unsupportedOperation));
    return;
  }
  auto reply = row->run(request{.ctx = ctx,
                                 .writer = writer,
                                 .world = world,
                                 .requestID = id,
                                 .payload = arguments,
                                 .client = client,
                                 .callerOrigin = callerOrigin});
  if (!reply) {
    sendError(writer, id, reply.error());
    return;
  }
  if (auto* images = std::get_if<imageReply>(&*reply)) {
    sendImages(writer, id, images->images, images->provider, images->model);
    return;
  }
  (void)writer.send({{"type", "result"}, {"requestId", id}, {"data", std::move(std::get<json>(*reply))}});
}

}  // namespace zcb
