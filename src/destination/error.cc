/*
 * Stores a delivery error as the detail of a base::Error and reads it back by the detail's type,
 * which stays private here.
 */
#include "src/destination/error.h"

#include <memory>
#include <utility>

namespace quorvane::destination {
namespace {

struct Carried final : base::ErrorDetail {
  explicit Carried(Error e) : value(std::move(e)) {}
  const Error value;
};

}  // namespace

base::Error NewError(Error e) {
  // Copied first, because the call below moves `e` into the detail.
  std::string text = e.message;
  return base::Error::WithDetail(std::move(text),
                                 std::make_shared<Carried>(std::move(e)));
}

const Error* AsError(const base::Error& err) {
  const Carried* c = err.As<Carried>();
  return c != nullptr ? &c->value : nullptr;
}

base::Error PermanentError(std::string message) {
  return NewError(Error{.message = std::move(message), .permanent = true});
}

}  // namespace quorvane::destination
