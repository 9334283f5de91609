#pragma once
// One result type for the whole system: std::expected with an Error that keeps
// the system's message text and, for wrapped errors, the cause.

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vx {

class Error {
 public:
  // What a caller may act on, so that no caller compares message texts.
  enum class Kind {
    Other,
    NotFound,  // what was asked for is not there (any more): no failure of ours
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Other) : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {}

  [[nodiscard]] const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // Innermost cause (this error when nothing is wrapped).
  [[nodiscard]] const Error& root() const { return cause_ ? cause_->root() : *this; }
  // The innermost cause's kind: wrapping adds words, not a kind.
  [[nodiscard]] Kind kind() const { return root().kind_; }
  [[nodiscard]] bool IsNotFound() const { return kind() == Kind::NotFound; }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  Kind kind_ = Kind::Other;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

namespace detail {
template <class T>
const Error* FirstError(const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) return &v;
  return nullptr;
}
}  // namespace detail

// Formats a message with fmt; an Error argument prints its message and the first
// one becomes the cause (as Go's %w does).
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  const Error* cause = nullptr;
  ((cause = cause ? cause : detail::FirstError(args)), ...);
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  return cause ? Error(std::move(msg), *cause) : Error(std::move(msg));
}

// `return Fail("...", args)` in a function returning Result<T> or Status.
template <class... Args>
[[nodiscard]] std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Errorf(f, std::forward<Args>(args)...));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

// errno as text, the way the C library says it.
[[nodiscard]] std::string ErrnoText(int err);
// A failed system call on a path: "<op> <path>: <errno text>".
[[nodiscard]] Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace vx

template <>
struct fmt::formatter<vx::Error> : fmt::formatter<std::string_view> {
  auto format(const vx::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
