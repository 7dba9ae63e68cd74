#pragma once

// What a kind's connection probe works with: the checks it reports, the
// call it receives, the two fixed outcomes of the probe classes, and the
// request headers a probe sends for a destination or a source.
//
// A probe is read-only: it proves what one exchange can prove and says in
// an "unknown" check what it cannot. It closes whatever it opens before it
// returns.
//
// Thread-safety: pure functions; a `Checks` belongs to one run.

#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"

namespace quorvane::kind {

enum class CheckState { kPassed, kUnknown, kFailed };

// "passed", "unknown" or "failed".
std::string_view CheckStateName(CheckState state);

// Where a probe writes its checks, in the order it makes them.
class Checks {
 public:
  virtual ~Checks() = default;
  virtual void Add(std::string_view name, CheckState state,
                   std::string message) = 0;
};

struct ProbeCall {
  const base::Context& ctx;  // the run's deadline
  // The working configuration the run prepared (a destination's with its
  // record's `url` and `token` folded in).
  const base::json::Value& config;
  Checks& checks;
};

// A kind's probe of its remote system; null leaves the kind to the
// generic probes.
using ProbeFn = void (*)(const ProbeCall& call);

// A probe of a service or of a resource on it (existence, handshake):
// "protocol" failed with the error, or passed with "resource_permission"
// unknown.
void ServiceOutcome(Checks& checks, const base::Error& err);
// A probe of the protocol alone (one request that needs authentication):
// the same two shapes with their own texts.
void ProtocolOutcome(Checks& checks, const base::Error& err);

struct Header {
  std::string name;
  std::string value;
};

// Request headers by canonical name; setting a name again replaces its
// value in place.
class Headers {
 public:
  void Set(std::string_view name, std::string value);
  // Basic authentication of `user` and `password`.
  void SetBasic(std::string_view user, std::string_view password);
  // Every entry of the `headers` object of `config`, under its canonical
  // name, its value as plain text (a string as it is, other values as
  // their JSON text, so a number reads back as the same number).
  void SetCustom(const base::json::Value& config);
  // The entries with a lower-cased name and a value, for gRPC metadata.
  std::vector<Header> Metadata() const;
  const std::vector<Header>& list() const { return list_; }

 private:
  std::vector<Header> list_;
};

// A destination's credentials: basic authentication of a non-empty
// `username`, else a non-empty `token` after `scheme` ("Bearer " for most
// kinds).
void SetDestinationAuth(Headers& headers, const base::json::Value& config,
                        std::string_view scheme);

// The headers a destination probe sends when its kind has no rule of its
// own: its credentials with a bearer token, then the custom headers, which
// may override them.
Headers DestinationHeaders(const base::json::Value& config);

// The headers a source probe sends: the custom headers, then basic
// authentication of a non-empty `username`, then a non-empty `token` after
// `token_scheme`, each overriding the one before.
Headers SourceHeaders(const base::json::Value& config,
                      std::string_view token_scheme);

// A URL list setting: a list's string elements in order (others passed
// over), a text split at each line feed (parts kept as they are, empty
// ones too), anything else nothing.
std::vector<std::string> UrlEntries(const base::json::Value* value);

}  // namespace quorvane::kind
