#include "src/base/io.h"

#include <algorithm>
#include <cstring>

namespace quorvane::base {

Result<size_t> StringReader::Read(char* buf, size_t n) {
  const size_t k = std::min(n, s_.size());
  if (k > 0) std::memcpy(buf, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

Result<std::string> ReadAtMost(Reader& r, size_t max) {
  constexpr size_t kChunk = size_t{32} << 10;
  std::string out;
  while (out.size() < max) {
    const size_t want = std::min(kChunk, max - out.size());
    const size_t have = out.size();
    // Geometric growth keeps appends linear; the cap keeps it at `max`.
    if (out.capacity() < have + want) {
      out.reserve(std::min(max, std::max(have * 2, have + want)));
    }
    out.resize(have + want);
    Result<size_t> n = r.Read(out.data() + have, want);
    if (!n.ok()) return n.error();
    out.resize(have + *n);
    if (*n == 0) break;
  }
  return out;
}

Result<size_t> LimitedReader::Read(char* buf, size_t n) {
  if (left_ == 0) {
    // Only data beyond the limit fails: a stream that ends exactly there
    // reads as complete.
    char probe;
    Result<size_t> k = r_.Read(&probe, 1);
    if (!k.ok()) return k.error();
    if (*k == 0) return size_t{0};
    return err_;
  }
  Result<size_t> k = r_.Read(buf, std::min(n, left_));
  if (k.ok()) left_ -= *k;
  return k;
}

}  // namespace quorvane::base
