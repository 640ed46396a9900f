// The host serves exactly one request per process: read one frame, watch the
// input for a cancel or disconnect, dispatch, exit.
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "core/dispatch.h"
#include "core/framing.h"
#include "core/world.h"
#include "host/operations.h"
#include "platform/stdio.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using namespace zcb;
  platform::prepareStandardStreams();
  // The browser names the calling extension's origin as the first argument.
  const auto arguments = platform::commandLineArguments(argc, argv);
  const std::string callerOrigin = arguments.size() > 1 ? arguments[1] : std::string();
  nativeWriter writer(platform::standardOutput());

  auto first = readNativeMessage(platform::standardInput());
  if (!first) {
    sendError(writer, "", first.error());
    return 1;
  }
  if (!*first) return 0;
  auto& message = **first;

  const auto ctx = Context::withCancel(Context::background());
  // Asked to end (a session that closes, a task manager), the host cancels
  // like a browser that went away: children stopped, files removed, then exit.
  platform::onEndRequested([ctx] { ctx->cancel(); });
  std::thread([ctx] { watchForDisconnect(platform::standardInput(), [&ctx] { ctx->cancel(); }); }).detach();

  const auto world = worldOfThisProcess();
  workerMain(ctx, writer, world, message.RequestID, message.Operation, message.Payload, message.Client,
             host::operations(), callerOrigin);
  ctx->cancel();
  // The watcher may still be blocked reading; end without unwinding under it.
  std::_Exit(0);
}
