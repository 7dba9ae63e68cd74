#pragma once

// The delivery error: how every sender family, the gateway write and the
// engine report a failed delivery. Its four fields are all the engine looks
// at to choose between a retry after a delay and the failure list; any
// other error of a delivery is retried by the engine's attempt rule.
//
// A delivery error travels inside a base::Error (NewError) and is found
// again through any wrapping (AsError).
//
// Thread-safety: plain values.

#include <chrono>
#include <string>

#include "src/base/error.h"

namespace quorvane::destination {

struct Error {
  // The text shown as the item's error; the base::Error's text.
  std::string message{};
  // Retrying cannot help: the item goes to the failure list.
  bool permanent = false;
  // The peer refused the credentials.
  bool auth = false;
  // A delay the peer asked for; zero when none.
  std::chrono::milliseconds retry_after{0};
};

// An error value with `e.message` as its text that carries `e`.
base::Error NewError(Error e);

// The delivery error that `err` is or wraps, or nullptr.
const Error* AsError(const base::Error& err);

// NewError of a permanent error with `message`.
base::Error PermanentError(std::string message);

}  // namespace quorvane::destination
