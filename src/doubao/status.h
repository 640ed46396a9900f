// "doubao-status": whether the Doubao CLI is usable here, by three probes,
// and the account's models. Apart from a cancel it never fails: problems are
// fields of the report.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/json.h"
#include "doubao/launch.h"

namespace zcb::doubao {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds statusCommandLimit = 12s;
inline constexpr std::size_t maxDoubaoModels = 50;

// The Doubao members of the "doubao-status" report; the host adds its identity.
Result<json> getDoubaoStatus(const ContextPtr& ctx, const world& world);

// One probe under its own limit; a probe that runs out of time just fails.
doubaoCapture runDoubaoStatusCommand(const ContextPtr& ctx, const world& world, const std::string& path,
                                     std::vector<std::string> arguments,
                                     std::chrono::milliseconds limit = statusCommandLimit);

// The first line of a version probe's output that is not a notice, cut to 160 code points.
std::string doubaoVersionLine(const doubaoCapture& probe);

// The model entries of the model probe's output object, at most 50.
json parseDoubaoModels(const std::optional<json>& object);

// "low", "medium", "high", "xhigh" or "max" from a value, or "".
std::string doubaoReasoningEffort(const json* value);

}  // namespace zcb::doubao
