#pragma once

// The requests of MongoDB's wire protocol as the fake server reads them:
// OP_MSG (a command document and document sequences) and the OP_QUERY that
// drivers still use for their first hello. Bounded: a message over
// kMaxMessage bytes or a document nested deeper than kMaxDepth is refused.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace quorvane::mongo::testutil {

inline constexpr size_t kMaxMessage = 16 << 20;
inline constexpr int kMaxDepth = 100;

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpMsg = 2013;

struct Request {
  int32_t request_id = 0;
  int32_t op_code = 0;
  std::string command;   // the command document's first key
  std::string database;  // "$db", or the database of OP_QUERY's namespace
  std::string body;      // the command document, canonical extended JSON
  // Raw BSON of every document of the "documents" sequence or array.
  std::vector<std::string> documents;
};

// The length the first four bytes of a message announce; an error when it
// is below a header's size or above kMaxMessage.
base::Result<size_t> MessageLength(std::string_view prefix);

// One whole message, header included.
base::Result<Request> ParseRequest(std::string_view message);

// A BSON document as canonical extended JSON; empty when it is not one.
std::string DocumentJson(std::string_view bson);

// The reply to `request_id` carrying the BSON document `doc`, in the form
// the request came in (OP_REPLY to OP_QUERY, OP_MSG otherwise).
std::string Reply(int32_t request_id, int32_t op_code, std::string_view doc);

}  // namespace quorvane::mongo::testutil
