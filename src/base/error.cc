#include "src/base/error.h"

namespace quorvane::base {

namespace {
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(const ErrorSentinel& sentinel)
    : rep_(std::make_shared<const Rep>(
          Rep{std::string(sentinel.text), &sentinel, nullptr})) {}

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->identity = rep.get();
  return Error(std::move(rep));
}

Error Error::Wrap(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->identity = rep.get();
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::Wrapf(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return Wrap(std::move(message), cause);
}

const std::string& Error::message() const {
  return rep_ ? rep_->message : EmptyString();
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::SameIdentity(const Error& other) const {
  if (!rep_ || !other.rep_) return !rep_ && !other.rep_;
  return rep_->identity == other.rep_->identity;
}

bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->identity == target.rep_->identity) return true;
  }
  return false;
}

bool Error::Is(const ErrorSentinel& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->identity == &target) return true;
  }
  return false;
}

Error JoinErrors(std::initializer_list<Error> errors) {
  Error first;
  std::string text;
  for (const Error& e : errors) {
    if (e.ok()) continue;
    if (first.ok()) {
      first = e;
    } else {
      text.push_back('\n');
    }
    text += e.message();
  }
  if (first.ok()) return {};
  if (text == first.message()) return first;
  return Error::Wrap(std::move(text), first);
}

}  // namespace quorvane::base
