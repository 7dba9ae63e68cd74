#pragma once

// The Redis serialisation protocol (RESP2): commands as arrays of bulk
// strings, and a bounded reader of replies.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace quorvane::redis {

// The largest bulk string a reply may hold, and the deepest nesting of
// arrays it may have; more is a protocol error.
inline constexpr int64_t kMaxBulk = 512 * 1024 * 1024;
inline constexpr int kMaxDepth = 32;
inline constexpr int64_t kMaxElements = 1 << 20;

struct Reply {
  enum class Type : uint8_t { kStatus, kError, kInteger, kBulk, kNull, kArray };
  Type type = Type::kNull;
  std::string text;  // status, error or bulk
  int64_t integer = 0;
  std::vector<Reply> elements;
};

// Appends the command `args` as an array of bulk strings.
void AppendCommand(std::string* out, std::initializer_list<std::string_view> args);

// What ParseReply found at the start of its input.
enum class Parse : uint8_t { kComplete, kIncomplete, kInvalid };

// Reads one reply from the start of `in`: kComplete with `*reply` and
// `*used` (the bytes it took), kIncomplete when more bytes are needed, or
// kInvalid (with `*error` set) when the bytes are no reply or pass the
// limits above.
Parse ParseReply(std::string_view in, Reply* reply, size_t* used,
                 base::Error* error);

}  // namespace quorvane::redis
