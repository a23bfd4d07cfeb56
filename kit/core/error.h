#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kit {

// A value an error's sentence names: a count, a size, a status, a key.
using ErrorArgument = std::variant<std::int64_t, std::string>;

// The one error value of the framework. `code` is the case name a caller
// branches on ("providerSessionUnavailable", "guardRefused", ...); the
// description is the English sentence for logs. `arguments` are the values
// that sentence names, in its order, so the application can fill its own
// wording of the code in the user's language instead of showing the
// English.
struct Error {
  std::string code;
  std::string description;
  std::vector<ErrorArgument> arguments = {};

  bool operator==(const Error&) const = default;
};

inline Error make_error(std::string code, std::string description) {
  return Error{std::move(code), std::move(description), {}};
}

inline Error make_error(std::string code, std::string description, std::vector<ErrorArgument> arguments) {
  return Error{std::move(code), std::move(description), std::move(arguments)};
}

// A value or an Error. Nothing in the framework throws across its API.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace kit

#define KIT_CONCAT_INNER(a, b) a##b
#define KIT_CONCAT(a, b) KIT_CONCAT_INNER(a, b)
// KIT_TRY(auto x, expr): binds the value of a Result or returns its error.
#define KIT_TRY(decl, expr) KIT_TRY_IMPL(decl, expr, KIT_CONCAT(kit_try_, __LINE__))
#define KIT_TRY_IMPL(decl, expr, tmp)             \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  decl = std::move(tmp).value()
// KIT_TRY_VOID(expr): returns the error of a Result<void>.
#define KIT_TRY_VOID(expr) KIT_TRY_VOID_IMPL(expr, KIT_CONCAT(kit_try_, __LINE__))
#define KIT_TRY_VOID_IMPL(expr, tmp) \
  auto tmp = (expr);                 \
  if (!tmp.ok()) return std::move(tmp).error()
