// A new build must start on this machine before the browser is pointed at
// it: one that a scanner quarantined, that a policy blocks or that is broken
// in a way its header does not show would leave the user without a host.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/context.h"
#include "base/error.h"
#include "core/config.h"

namespace zcb::update {

inline constexpr std::chrono::milliseconds startCheckLimit = std::chrono::seconds(10);

// Runs `executable` once as a browser would that has nothing to say: no
// arguments, an empty standard input, the install directory as its working
// directory. A build of this host then exits 0 and writes nothing; anything
// else within `limit` (another exit status, any output, no end, no start)
// fails with doesNotStart. The run is stopped with everything it started
// when `ctx` is cancelled, which fails with cancelled.
Result<void> checkBuildStarts(const ContextPtr& ctx, const std::filesystem::path& executable,
                              const environmentEntries& environment, std::chrono::milliseconds limit = startCheckLimit);

}  // namespace zcb::update
