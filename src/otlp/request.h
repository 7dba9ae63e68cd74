#pragma once

// The bodies of OTLP export requests as they arrive over HTTP: binary
// protobuf, or the published JSON form. That form writes trace and span
// identifiers in hex where the protobuf JSON mapping reads bytes as base64,
// so the identifiers are turned into bytes before the mapping reads the
// rest; members the schema does not define are refused.
//
// Thread-safety: pure functions.

#include <google/protobuf/message.h>

#include <string_view>

#include "src/base/error.h"
#include "src/base/json/value.h"

namespace quorvane::otlp {

// The deepest nesting a JSON request may have.
inline constexpr int kMaxJsonDepth = 64;

// Fills `msg` from the binary form.
base::Error UnmarshalProto(std::string_view body, google::protobuf::Message* msg);

// Fills `msg` from the JSON form, hex identifiers read as bytes.
base::Error UnmarshalJSON(std::string_view body, google::protobuf::Message* msg);

// Rewrites every identifier member (traceId, spanId, parentSpanId, in
// either spelling) whose text is hex into the base64 of its bytes, at any
// depth; other texts are left for the mapping to judge.
void HexIDsToBase64(base::json::Value& v);

}  // namespace quorvane::otlp
