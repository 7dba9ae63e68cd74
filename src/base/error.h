#pragma once

// Errors are values. An `Error` is either empty (success) or carries a
// message, an identity and an optional wrapped cause. Identities are compared
// by address: a fixed error (`ErrorSentinel`) has the address of its sentinel
// object, every other error the address of its own representation, which
// copies share. `Is` looks through any depth of wrapping.
//
// An error may also carry a detail: a typed value for callers that decide
// by more than identity (a delivery error's retry delay, for instance),
// found through any depth of wrapping with `As<T>`.
//
// Thread-safety: an `Error` is immutable once built; copies may be read and
// passed between threads freely.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::base {

// A fixed error value with a constant text, declared once as
//   inline constexpr ErrorSentinel ErrNotFound{"记录不存在"};
// Being constexpr it needs no dynamic initialisation, so it is safe to use
// from any translation unit's start-up code.
struct ErrorSentinel {
  std::string_view text;
};

// The type-erased detail of an error; see ErrorDetailOf.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// A detail holding a value of type T.
template <typename T>
class ErrorDetailOf final : public ErrorDetail {
 public:
  explicit ErrorDetailOf(T value) : value_(std::move(value)) {}
  const T& value() const { return value_; }

 private:
  T value_;
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // An error with the sentinel's text and identity. Allocates nothing, so
  // sentinels are cheap to return on hot paths (end of input, not found).
  Error(const ErrorSentinel& sentinel)  // NOLINT: implicit by design.
      : sentinel_(&sentinel) {}

  // A new error with its own identity.
  static Error New(std::string message);

  // `message` is the full text of the new error (usually the cause's text
  // placed into a fixed format); `cause` stays reachable through `Is` and
  // `Cause`.
  static Error Wrap(std::string message, Error cause);

  // "<prefix>: <cause text>", the common way of adding context.
  static Error Wrapf(std::string_view prefix, const Error& cause);

  // A new error with its own identity that carries `detail` (and wraps
  // `cause`, which may be empty).
  static Error WithDetail(std::string message,
                          std::shared_ptr<const ErrorDetail> detail,
                          Error cause);
  template <typename T>
  static Error WithDetail(std::string message, T detail, Error cause) {
    return WithDetail(
        std::move(message),
        std::shared_ptr<const ErrorDetail>(
            std::make_shared<const ErrorDetailOf<T>>(std::move(detail))),
        std::move(cause));
  }
  template <typename T>
  static Error WithDetail(std::string message, T detail);

  bool ok() const { return sentinel_ == nullptr && rep_ == nullptr; }

  // Full text; empty for success.
  const std::string& message() const;

  // The wrapped error, or the empty error.
  Error Cause() const;

  // True when this error or any error it wraps has the identity of `target`.
  // Two empty errors are the same; an empty error is never a real one.
  bool Is(const Error& target) const;
  bool Is(const ErrorSentinel& target) const;

  // True when both have the same identity (not looking through wrapping).
  bool SameIdentity(const Error& other) const;

  // The detail of this error itself (not of its causes), or nullptr.
  const ErrorDetail* detail() const;

  // The first detail of type T along the chain (this error, then its causes),
  // or nullptr. Valid while this error (or a copy of it) lives.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e->rep_ != nullptr; e = e->CausePtr()) {
      if (auto* d = dynamic_cast<const ErrorDetailOf<T>*>(e->detail())) {
        return &d->value();
      }
    }
    return nullptr;
  }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  const void* identity() const;
  // The wrapped error, in place. REQUIRES: rep_ set.
  const Error* CausePtr() const;

  // At most one is set: a fixed error, or a built one with its cause.
  const ErrorSentinel* sentinel_ = nullptr;
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline bool Is(const Error& err, const ErrorSentinel& target) {
  return err.Is(target);
}
template <typename T>
Error Error::WithDetail(std::string message, T detail) {
  return WithDetail(std::move(message), std::move(detail), Error());
}

// Go's errors.As: the first detail of type T along `err`'s chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  return err.template As<T>();
}

// Several errors as one: the texts joined by newlines; the first error
// stays reachable through Is. Empty errors are skipped.
Error JoinErrors(std::initializer_list<Error> errors);

// Go's io.ErrUnexpectedEOF: decoders return it for input that ends early.
inline constexpr ErrorSentinel ErrUnexpectedEOF{"unexpected EOF"};
// Go's io.EOF: a reader has no more input.
inline constexpr ErrorSentinel ErrEOF{"EOF"};

}  // namespace quorvane::base
