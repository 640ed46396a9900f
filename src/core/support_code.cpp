#include "core/support_code.h"

#include <chrono>
#include <cstdint>

#include "base/text.h"
#include "platform/random.h"

namespace zcb {

namespace {

constexpr std::string_view supportCodePrefix = "QXT-";

std::string base36Upper(std::uint64_t value) {
  constexpr std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 36]);
    value /= 36;
  } while (value != 0);
  return out;
}

}  // namespace

std::string newSupportCode() {
  std::string code(supportCodePrefix);
  auto bytes = platform::randomBytes(5);
  if (!bytes) {
    // Still unique enough for a user to quote when the random source fails.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return code + base36Upper(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  }
  return code + hexDigits(*bytes, /*upperCase=*/true);
}

Error ensureSupportCode(Error error) {
  const auto* bridge = error.bridge();
  if (bridge == nullptr || !bridge->SupportCode.empty()) return error;
  auto code = newSupportCode();
  return bridgeError{
      .Message = bridge->Message + " 若问题持续，请向客服提供支持编号 " + code + "。",
      .Code = bridge->Code,
      .SupportCode = code,
      .Subtype = bridge->Subtype,
  };
}

}  // namespace zcb
