#pragma once

// `Result<T>` holds a value or a non-empty `Error`.
//
//   Result<int> Parse(std::string_view s);
//   QV_ASSIGN_OR_RETURN(int n, Parse(text));
//
// Thread-safety: as for the value it holds.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/base/error.h"

namespace quorvane::base {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>,
                "use Error alone for operations without a value");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // REQUIRES: `err` is not empty.
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {  // NOLINT
    assert(!std::get<1>(v_).ok());
  }
  Result(const ErrorSentinel& s) : Result(Error(s)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` on error.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorvane::base

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// Returns the error of an `Error`-valued expression from the enclosing
// function.
#define QV_RETURN_IF_ERROR(expr)              \
  do {                                        \
    ::quorvane::base::Error qv_err_ = (expr); \
    if (!qv_err_.ok()) return qv_err_;        \
  } while (0)

// Evaluates a `Result`-valued expression; on error returns it, else moves the
// value into `lhs` (which may be a declaration).
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()
