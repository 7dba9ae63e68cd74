#pragma once

// Byte streams read in pieces: request bodies, decompressors over them,
// and bounded reads of a whole stream.
//
// Thread-safety: a Reader belongs to one thread at a time.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` (> 0) bytes into `buf`; 0 only at the end of the data.
  // After an error the stream is not read again.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a text it does not own. REQUIRES: the text outlives the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

// Reads `r` to its end, but never more than `max` bytes: a result of `max`
// bytes may have more behind it, so callers that refuse longer data ask for
// their limit plus one. Memory grows with what arrives, not with `max`.
Result<std::string> ReadAtMost(Reader& r, size_t max);

// The bytes of `r` up to `limit`; reading past it fails with `err`, so a
// consumer stops at the limit without seeing a short stream as complete.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, size_t limit, Error err)
      : r_(r), left_(limit), err_(std::move(err)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader& r_;
  size_t left_;
  Error err_;
};

}  // namespace quorvane::base
