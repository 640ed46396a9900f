// The temporary directory each request works in: the user's images, the
// CLI's output. It is held while its host lives, and the first one a host
// makes also removes those that hosts killed outright left behind.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace zcb {

inline constexpr std::string_view codexAnalyzeDirectoryPrefix = "zarvelo-codex-analyze-";
inline constexpr std::string_view codexGenerateDirectoryPrefix = "zarvelo-codex-generate-";
inline constexpr std::string_view doubaoAnalyzeDirectoryPrefix = "zarvelo-doubao-analyze-";
inline constexpr std::string_view doubaoGenerateDirectoryPrefix = "zarvelo-doubao-generate-";
inline constexpr std::array workDirectoryPrefixes = {codexAnalyzeDirectoryPrefix, codexGenerateDirectoryPrefix,
                                                     doubaoAnalyzeDirectoryPrefix, doubaoGenerateDirectoryPrefix};

// `prefix` is one of workDirectoryPrefixes.
Result<platform::TempDirectory> makeWorkDirectory(std::string_view prefix);

}  // namespace zcb
