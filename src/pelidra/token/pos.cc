#include "src/pelidra/token/pos.h"

#include <cstring>

namespace quorvane::pelidra::token {

void PosCache::Reset(std::string_view query) {
  query_ = query;
  line_start_pos_.clear();
  line_start_pos_.push_back(0);
  // A newline byte never occurs inside a UTF-8 sequence, and an invalid
  // sequence decodes one byte at a time, so scanning bytes finds exactly the
  // newlines a character scan would.
  const char* const begin = query.data();
  const char* const end = begin + query.size();
  for (const char* p = begin; p < end;) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    line_start_pos_.push_back(p - begin);
  }
}

LnColPos PosCache::LnCol(Pos p) const {
  const auto n = static_cast<int64_t>(line_start_pos_.size());
  if (n == 0 || p < 0 || p > static_cast<int64_t>(query_.size())) {
    return kInvalidLnColPos;
  }
  int64_t lo = 0, hi = n;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (line_start_pos_[mid] > p) {
      hi = mid;
    } else if (mid == n - 1 || line_start_pos_[mid + 1] > p) {
      return LnColPos{p, mid + 1, p - line_start_pos_[mid] + 1};
    } else {
      lo = mid + 1;
    }
  }
  return kInvalidLnColPos;
}

base::Result<LineCol> LnCol(std::string_view query, Pos pos) {
  if (pos < 0 || pos > static_cast<int64_t>(query.size())) {
    return base::Error::New("invalid position");
  }
  int64_t ln = 1;
  int64_t last_nl = -1;
  for (int64_t i = 0; i < pos; ++i) {
    if (query[i] == '\n') {
      ++ln;
      last_nl = i;
    }
  }
  return LineCol{ln, pos - last_nl};
}

}  // namespace quorvane::pelidra::token
