#pragma once

// What diagnostics ask of a Redis server, shared by the source and the
// destination kinds: a PING under the configured login, and a read of the
// newest list element or stream entry that pops, trims, acknowledges and
// creates nothing.
//
// Thread-safety: pure; the connection each opens is closed before it
// returns.

#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/result.h"

namespace quorvane::redis {

inline constexpr base::ErrorSentinel ErrNil{"redis: nil"};
inline constexpr base::ErrorSentinel ErrNoData{"no data"};
inline constexpr base::ErrorSentinel ErrMissingField{"missing field"};

// `address`, `username`, `password`, `db`, `tls` with the TLS keys; dial,
// read and write each within 5 s.
base::Error Probe(const base::Context& ctx, const base::json::Value& config);

struct Newest {
  std::string format;
  std::string data;
};

// The newest entry of `key`: with `mode` "stream" the last stream entry
// (its `stream_field` as text in `format`, or without one the whole entry
// as a JSON object), otherwise the list's last element in `format`
// ("json" when absent).
base::Result<Newest> ReadNewest(const base::Context& ctx,
                                const base::json::Value& config);

}  // namespace quorvane::redis
