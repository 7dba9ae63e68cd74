#pragma once

// The event-collector decoder of the push intake: a body of JSON objects
// written one after another becomes one JSON array of records, one per
// event ("message" = the event, the envelope's host, source, sourcetype,
// index and time, then an object event's own members on top), each record
// written with its members sorted and its numbers as written.
//
// Two readers give the same text: the tree reader (`HecRecordsTree`) reads
// every body and words every error; the single-pass reader
// (`HecRecordsFast`) handles the bodies senders actually post without
// building a tree and declines the rest (escaped names, \u escapes, a
// negative zero, deep nesting, anything invalid or not an event), which
// the tree reader then reads. `HecRecords` is the one to call.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/result.h"

namespace quorvane::source {

inline constexpr base::ErrorSentinel ErrHecEventMissing{"HEC event 缺失"};

base::Result<std::string> HecRecords(std::string_view body);

base::Result<std::string> HecRecordsTree(std::string_view body);
// The records of `body`, or nothing when it is not a body this reader
// handles (never an error: the tree reader words those).
std::optional<std::string> HecRecordsFast(std::string_view body);

// The decoder's error for a top value `v` that is not of the type `into`.
base::Error NotObject(const base::json::Value& v, std::string_view into);

}  // namespace quorvane::source
