#pragma once

// Source positions of Pelidra scripts: byte offsets and their resolution
// into lines and columns (both from 1; columns count bytes).
//
// Thread-safety: `LnColPos` is a value; a `PosCache` is built by one parse
// and then only read.

#include <cstdint>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace quorvane::pelidra::token {

// A byte offset into a script text, from 0.
using Pos = int64_t;

// A resolved position. The invalid position has all three fields at -1.
struct LnColPos {
  int64_t pos = -1;
  int64_t ln = -1;
  int64_t col = -1;

  bool operator==(const LnColPos&) const = default;
};

inline constexpr LnColPos kInvalidLnColPos{-1, -1, -1};

// The line table of one text: the offset at which every line starts. The
// first line starts at 0 and every newline byte at offset i starts a line at
// i + 1, so a text ending in a newline has a last, empty line.
//
// REQUIRES: the text outlives the cache (it keeps a view of it).
class PosCache {
 public:
  PosCache() { Reset(std::string_view()); }
  explicit PosCache(std::string_view query) { Reset(query); }

  // Rebuilds the table for `query`, keeping the storage of the last one.
  void Reset(std::string_view query);

  // The line and column of an offset of the text, by binary search; the
  // invalid position for an offset below 0 or beyond the end of the text
  // (the end itself is valid). An offset that points at a newline belongs
  // to the line that the newline ends.
  LnColPos LnCol(Pos pos) const;

  std::string_view query() const { return query_; }
  const std::vector<Pos>& line_start_pos() const { return line_start_pos_; }

 private:
  std::string_view query_;
  std::vector<Pos> line_start_pos_;
};

struct LineCol {
  int64_t ln;
  int64_t col;
};

// The same resolution without a table, by scanning the text up to the
// offset; the error "invalid position" for an offset outside the text.
base::Result<LineCol> LnCol(std::string_view query, Pos pos);

}  // namespace quorvane::pelidra::token
