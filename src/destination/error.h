#pragma once

// The delivery error: how every sender family and the engine's delivery
// step report a failed delivery. Its four fields are the only input of the
// engine's decision between a retry and the failure list.
//
// It travels inside a base::Error as that error's detail, so it is found
// through any wrapping (AsDeliveryError), and the error's text is its
// message unchanged.
//
// Thread-safety: plain values.

#include <chrono>
#include <string>
#include <utility>

#include "src/base/error.h"

namespace quorvane::destination {

struct DeliveryError {
  // The text kept as the item's error.
  std::string message{};
  // Retrying cannot help: the item goes to the failure list.
  bool permanent = false;
  // The peer refused the credentials (HTTP 401 or 403).
  bool auth = false;
  // A delay the peer asked for; zero when none.
  std::chrono::nanoseconds retry_after{0};
};

// The error carrying `e`, with e.message as its text.
inline base::Error NewDeliveryError(DeliveryError e) {
  std::string message = e.message;
  return base::Error::WithDetail(std::move(message), std::move(e));
}

// The delivery error `err` is or wraps, or nullptr.
inline const DeliveryError* AsDeliveryError(const base::Error& err) {
  return base::As<DeliveryError>(err);
}

}  // namespace quorvane::destination
