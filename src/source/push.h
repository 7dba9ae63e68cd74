#pragma once

// Push intake: what the ingest listener hands the adapter of a push flow
// for one admitted request, and the shared request-body reader.
//
// Adapter::HTTP hands the request to its kind's decoder (Kind::push), which
// reads the body (at most 32 MiB after decompression) and turns it into
// batches; the intake cuts them to what one delivery
// batch takes, hands them all together to the adapter's EmitAll under the
// request's context (stored whole or not at all), and returns the reply
// value beside the error; the listener writes the answer.
//
// Thread-safety: every call works on its own request and adapter; nothing
// is shared between calls.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/io.h"
#include "src/base/result.h"
#include "src/model/model.h"

namespace quorvane::source {

// The most a pushed body may hold after decompression.
inline constexpr size_t kMaxPushBytes = size_t{32} << 20;

inline constexpr base::ErrorSentinel ErrPushTooLarge{"请求解压后超过 32 MiB"};
inline constexpr base::ErrorSentinel ErrGzipTooLarge{"gzip 数据过大"};
// Push kinds whose decoders are not in this build yet (kind.h).
inline constexpr base::ErrorSentinel ErrPushKindPending{
    "该 Source 类型的 HTTP 接入尚未提供"};

// One pushed request as the decoders see it.
struct PushRequest {
  // Cancelled when the request ends or the worker withdraws the flow.
  base::Context ctx;
  // The rest of the ingest path after the flow ("v1/write/metric", "" for
  // the flow's own path).
  std::string path;
  // Header fields in order (names without regard to case).
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as sent, already bounded by the listener; null reads as empty.
  // Must outlive the call.
  base::Reader* body = nullptr;

  // The first value of `name`, or "".
  std::string_view Header(std::string_view name) const;
};

// What the listener answers a successful request with: a JSON body, or
// none (no content).
struct PushResult {
  std::optional<std::string> reply;
  base::Error error;
};

class Adapter;

// One request as a kind's decoder (Kind::push) gets it: it forms the
// request's batches, in order, into `out`, and returns the reply value or
// the error. The generic intake cuts and emits them (Adapter::HTTP).
struct PushCall {
  Adapter& adapter;
  PushRequest& request;
  std::vector<model::Batch>& out;

  // The body as ReadBody reads it, drawn from the adapter's charge.
  base::Result<std::string> Body();
};

// Reads the whole body: gunzipped when the first Content-Encoding is
// exactly "gzip", then once more when the data starts with the gzip magic.
// Longer than kMaxPushBytes: ErrPushTooLarge (ErrGzipTooLarge for the
// second layer). Decompression and read errors are returned unchanged.
base::Result<std::string> ReadBody(const PushRequest& r);

}  // namespace quorvane::source
