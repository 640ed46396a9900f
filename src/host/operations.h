// The operations this host serves, and what its status reports claim from
// them: a capability is true only when the operation behind it is served.
#pragma once

#include <span>

#include "core/dispatch.h"
#include "core/json.h"

namespace zcb::host {

// The one operation table; a row without a handler is answered as unsupported.
std::span<const operation> operations();

// The 13-member capability object of the status reports.
json bridgeCapabilities(std::span<const operation> served);

// The members every status report opens with: the host's identity, its
// protocol versions and its capabilities.
json statusIdentity();

}  // namespace zcb::host
