// Support codes: the reference a user quotes when a generation fails, and
// the sentence that hands it to them.
#pragma once

#include <string>

#include "base/error.h"

namespace zcb {

// "QXT-" and ten upper-case hexadecimal digits from the system's random source.
std::string newSupportCode();

// Attaches a fresh support code and its sentence to a bridgeError that has
// none; any other error comes back unchanged.
Error ensureSupportCode(Error error);

}  // namespace zcb
