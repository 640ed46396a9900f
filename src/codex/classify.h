// Turns what a failed `codex exec` run left behind (standard error, event
// stream errors) into one coded error the extension can act on.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/classify.h"

namespace zcb::codex {

// What the login probe says when there is no usable login.
inline constexpr std::string_view codexNotLoggedInPattern =
    R"((?i)not\s+logged\s+in|not\s+authenticated|login\s+required|尚未登录|未登录|登录已失效)";
inline const textPattern codexNotLoggedIn{codexNotLoggedInPattern};

// Always a bridgeError; the first matching row of an ordered table decides.
bridgeError mapCodexProcessError(std::string_view text);

// Keeps an error that is already specific, else classifies the evidence;
// always with a support code where the error can carry one.
Error classifyCodexExecFailure(const Error& error, std::string_view stderrTail,
                               const std::vector<std::string>& eventErrors);

// The evidence of a failed turn as one text for the table: each of `texts`
// followed by a line feed, then the event errors one per line.
std::string joinFailureTexts(std::initializer_list<std::string_view> texts, const std::vector<std::string>& eventErrors);

}  // namespace zcb::codex
