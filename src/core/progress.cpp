#include "core/progress.h"

namespace zcb {

void progressReporter::stage(std::string_view name) const {
  // A browser that went away must not end the request: the failed write is dropped.
  (void)writer_->send({{"type", "progress"}, {"requestId", requestID_}, {"stage", name}});
}

void progressReporter::heartbeat(std::string_view stage, std::chrono::seconds elapsed) const {
  (void)writer_->send(
      {{"type", "progress"}, {"requestId", requestID_}, {"stage", stage}, {"elapsedSeconds", elapsed.count()}});
}

}  // namespace zcb
