/*
 * Implements errors as either a pointer to a sentinel or a shared, immutable Rep, whose address
 * serves as the identity. The factories each build a new Rep, and `Is` follows the causes from one
 * Rep to the next until an identity matches or the chain ends. Sentinel texts are views, so
 * `message()` returns references into a process-wide table filled on demand.
 */
#include "src/base/error.h"

#include <unordered_map>

#include "src/base/mutex.h"

namespace quorvane::base {

// An empty `cause` ends the chain; a null `detail` means the error carries none.
struct Error::Rep {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

namespace {

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

// The text of a sentinel as a std::string, made once per sentinel on first
// use. Sentinels are constants of the program, so the table stays small;
// errors only reach `message()` on their way to being reported.
struct SentinelTexts {
  Mutex mu;
  std::unordered_map<const ErrorSentinel*, std::string> texts QV_GUARDED_BY(mu);
};

const std::string& SentinelText(const ErrorSentinel* sentinel) {
  // Leaked on purpose: errors may be reported during static destruction.
  static auto* table = new SentinelTexts();
  // The lock covers only the look-up and insertion. The returned reference stays valid afterwards
  // because entries are never erased or changed.
  MutexLock lock(&table->mu);
  auto it = table->texts.find(sentinel);
  if (it == table->texts.end()) {
    it = table->texts.emplace(sentinel, std::string(sentinel->text)).first;
  }
  // Elements of an unordered_map keep their address when it grows.
  return it->second;
}

}  // namespace

Error Error::New(std::string message) {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(message), Error(), nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), std::move(cause), nullptr}));
}

Error Error::WithDetail(std::string message,
                        std::shared_ptr<const ErrorDetail> detail,
                        Error cause) {
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), std::move(cause), std::move(detail)}));
}

const ErrorDetail* Error::detail() const {
  return rep_ ? rep_->detail.get() : nullptr;
}

const Error* Error::CausePtr() const { return &rep_->cause; }

Error Error::Wrapf(std::string_view prefix, const Error& cause) {
  const std::string& cause_text = cause.message();
  std::string message;
  // The 2 is for ": ": prefix "send" and cause "busy" need 4 + 2 + 4 = 10 bytes.
  message.reserve(prefix.size() + 2 + cause_text.size());
  message.append(prefix).append(": ").append(cause_text);
  return Wrap(std::move(message), cause);
}

const std::string& Error::message() const {
  if (sentinel_ != nullptr) return SentinelText(sentinel_);
  return rep_ ? rep_->message : EmptyString();
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

// An empty error yields null, so two empty errors have the same identity.
const void* Error::identity() const {
  if (sentinel_ != nullptr) return sentinel_;
  return rep_.get();
}

bool Error::SameIdentity(const Error& other) const {
  return identity() == other.identity();
}

bool Error::Is(const Error& target) const {
  // The loop below never compares an empty error, so an empty target has to be answered here.
  if (target.ok()) return ok();
  const void* want = target.identity();
  for (const Error* e = this; !e->ok(); e = &e->rep_->cause) {
    if (e->identity() == want) return true;
    // A sentinel has no Rep, and stepping on to its cause would dereference null.
    if (e->rep_ == nullptr) break;
  }
  return false;
}

bool Error::Is(const ErrorSentinel& target) const {
  for (const Error* e = this; !e->ok(); e = &e->rep_->cause) {
    if (e->identity() == &target) return true;
    if (e->rep_ == nullptr) break;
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
  // A single non-empty error is returned as it is, keeping its identity and detail. A second one
  // adds at least a newline, so the texts differ and only the first becomes the cause.
  if (text == first.message()) return first;
  return Error::Wrap(std::move(text), first);
}

}  // namespace quorvane::base
