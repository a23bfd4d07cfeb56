/*
 * Carries either a value or an error as an ordinary return value, with success told by which
 * alternative is held. Callers test ok() before they touch value() or error(), or let the
 * SKARN_TRY macros test it and return early. Result<void> has no value to store, so it keeps just
 * an optional error.
 */
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "skarn-lib/common/error.h"

namespace skarn {

// A value or a SkarnError. Errors are values in this code base; nothing
// throws across a component boundary.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(SkarnError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Lets a function return something T can be built from, such as a string literal for
  // Result<std::string>, which would otherwise need two user-defined conversions. The exclusions
  // leave T, SkarnError and Result itself to their own constructors.
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, SkarnError> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Moving the value out does not change the alternative held, so ok() stays true afterwards.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  SkarnError& error() & { assert(!ok()); return std::get<1>(v_); }
  const SkarnError& error() const& { assert(!ok()); return std::get<1>(v_); }
  SkarnError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Copies the stored value, so T must be copyable; the fallback is built even when it goes
  // unused.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, SkarnError> v_;
};

// An empty error_ means success, so a default-constructed Result<void> is ok.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(SkarnError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  SkarnError& error() & { assert(!ok()); return *error_; }
  const SkarnError& error() const& { assert(!ok()); return *error_; }
  SkarnError&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<SkarnError> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace skarn

// SKARN_TRY(auto x, expr): evaluates expr (a Result); returns its error from
// the enclosing function, or binds the value.
#define SKARN_CONCAT_INNER(a, b) a##b
#define SKARN_CONCAT(a, b) SKARN_CONCAT_INNER(a, b)
#define SKARN_TRY(decl, expr) SKARN_TRY_IMPL(decl, expr, SKARN_CONCAT(skarn_try_, __LINE__))
// Expands to several statements so that `decl` stays visible after it; it therefore cannot be the
// body of an unbraced `if`. It uses a plain `return`, which a coroutine does not allow.
#define SKARN_TRY_IMPL(decl, expr, tmp)      \
  auto tmp = (expr);                         \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
// SKARN_TRY_VOID(expr): returns the error of a Result<void>.
#define SKARN_TRY_VOID(expr) SKARN_TRY_VOID_IMPL(expr, SKARN_CONCAT(skarn_try_, __LINE__))
// `expr` is evaluated once, into `tmp`, and the enclosing function's return type must be
// constructible from a SkarnError.
#define SKARN_TRY_VOID_IMPL(expr, tmp) \
  auto tmp = (expr);                   \
  if (!tmp.ok()) return std::move(tmp).error()
