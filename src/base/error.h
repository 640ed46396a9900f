// The error model: every failure is a value. A bridgeError is what the user
// sees; a system error keeps its text for tests and diagnostics but reaches
// the user only as the generic error.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zcb {

struct bridgeError {
  std::string Message;      // Chinese, shown to the user
  std::string Code;         // stable ASCII snake case
  std::string SupportCode;  // "QXT-" + 10 upper-case hex digits, or empty
  std::string Subtype;      // finer ASCII classification, or empty

  [[nodiscard]] const std::string& Error() const noexcept { return Message; }
  bool operator==(const bridgeError&) const = default;
};

// A failure of the operating system or a library, never shown verbatim.
struct systemError {
  std::string text;
};

class Error {
 public:
  Error(bridgeError error) : value_(std::move(error)) {}  // NOLINT: implicit by design
  Error(systemError error) : value_(std::move(error)) {}  // NOLINT: implicit by design

  static Error system(std::string text) { return systemError{std::move(text)}; }

  // The user-facing record, or nullptr for a system error.
  [[nodiscard]] const bridgeError* bridge() const noexcept { return std::get_if<bridgeError>(&value_); }
  // The message of a bridgeError or the text of a system error.
  [[nodiscard]] const std::string& text() const noexcept;

 private:
  std::variant<bridgeError, systemError> value_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> failSystem(std::string text) { return fail(Error::system(std::move(text))); }

bridgeError newBridgeError(std::string_view message, std::string_view code);

// One kind of failure, declared once by the module that reports it.
struct failureKind {
  std::string_view code;
  std::string_view subtype;
  std::string_view message;
};

bridgeError newBridgeError(const failureKind& kind);

}  // namespace zcb
