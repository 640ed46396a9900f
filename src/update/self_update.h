// "self-update": moves the user to a new build of the host without an
// installer. The new executable is downloaded beside the old one, verified,
// installed under a name made from its digest, and the browser's host
// manifest is switched to it in one rename once it has started here as the
// browser would start it; the running executable is never touched. Any
// failure, a crash or a kill included, leaves a manifest that parses and an
// executable that it names.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/dispatch.h"

namespace zcb::update {

inline constexpr std::size_t maxPayloadBytes = 64u << 20;
inline constexpr std::chrono::milliseconds downloadLimit = std::chrono::seconds(30);

Result<json> handleSelfUpdate(const request& r);

}  // namespace zcb::update
