// The host serves exactly one request per process: read one frame, watch the
// input for a cancel or disconnect, dispatch, exit.
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "core/dispatch.h"
#include "core/framing.h"
#include "host/operations.h"
#include "platform/stdio.h"

int main() {
  using namespace zcb;
  platform::prepareStandardStreams();
  nativeWriter writer(platform::standardOutput());

  auto first = readNativeMessage(platform::standardInput());
  if (!first) {
    sendError(writer, "", first.error());
    return 1;
  }
  if (!*first) return 0;
  auto& message = **first;

  const auto ctx = Context::withCancel(Context::background());
  std::thread([ctx] { watchForDisconnect(platform::standardInput(), [&ctx] { ctx->cancel(); }); }).detach();

  workerMain(ctx, writer, message.RequestID, message.Operation, message.Payload, message.Client, host::operations());
  ctx->cancel();
  // The watcher may still be blocked reading; end without unwinding under it.
  std::_Exit(0);
}
