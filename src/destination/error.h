#pragma once

// The delivery error: how every sender family, the gateway write and the
// engine report a failed delivery. Its four fields are all the engine looks
// at to choose between a retry after a delay and the failure list; any
// other error of a delivery is retried by the engine's attempt rule.
//
// It travels inside a base::Error as that error's detail, so it is found
// through any wrapping (AsError), and the error's text is its message
// unchanged.
//
// Thread-safety: plain values.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "src/base/error.h"

namespace quorvane::destination {

struct Error {
  // The text kept as the item's error; the base::Error's text.
  std::string message{};
  // Retrying cannot help: the item goes to the failure list.
  bool permanent = false;
  // The peer refused the credentials (HTTP 401 or 403).
  bool auth = false;
  // A delay the peer asked for; zero when none.
  std::chrono::nanoseconds retry_after{0};
};

// The error carrying `e`, with e.message as its text.
inline base::Error NewError(Error e) {
  std::string message = e.message;
  return base::Error::WithDetail(std::move(message), std::move(e));
}

// The delivery error `err` is or wraps, or nullptr.
inline const Error* AsError(const base::Error& err) {
  return base::As<Error>(err);
}

// NewError of a permanent error with `message`.
inline base::Error PermanentError(std::string message) {
  return NewError(Error{.message = std::move(message), .permanent = true});
}

// The permanent refusal of an OTLP answer that rejected `count` items: the
// protocol forbids sending them again.
inline base::Error PartialRejection(int64_t count) {
  return PermanentError("OTLP 部分拒收 " + std::to_string(count) +
                        " 条记录；按协议不自动重发");
}

}  // namespace quorvane::destination
