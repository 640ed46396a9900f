// The Codex members of the "status" report: the CLI's version, login,
// abilities and models; the host adds its identity.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "core/json.h"
#include "core/world.h"

namespace zcb::codex {

Result<json> getStatus(const ContextPtr& ctx, const world& world);

}  // namespace zcb::codex
