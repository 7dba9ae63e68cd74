#include "src/transport/gzip.h"

#include <libdeflate.h>

#include <memory>

#include "src/base/pool.h"

namespace quorvane::transport {
namespace {

// A libdeflate compressor at kGzipLevel: it compresses a whole buffer in
// one call, without zlib's streaming state, at the same level and into the
// same gzip framing. Setting one up allocates its match finder's tables,
// which is why they are pooled; they keep nothing between calls.
struct Compressor {
  struct Free {
    void operator()(libdeflate_compressor* c) const {
      libdeflate_free_compressor(c);
    }
  };
  std::unique_ptr<libdeflate_compressor, Free> c{
      libdeflate_alloc_compressor(kGzipLevel)};
};

base::Pool<Compressor>& Compressors() {
  static base::Pool<Compressor> pool(
      [] { return std::make_unique<Compressor>(); }, [](Compressor&) {});
  return pool;
}

}  // namespace

base::Result<std::string> Gzip(std::string_view data) {
  auto compressor = Compressors().Get();
  if (compressor->c == nullptr) {
    return base::Error::New("gzip: out of memory");
  }
  std::string out;
  out.resize(libdeflate_gzip_compress_bound(compressor->c.get(), data.size()));
  const size_t n = libdeflate_gzip_compress(
      compressor->c.get(), data.data(), data.size(), out.data(), out.size());
  // The bound always holds the output; nothing else fails.
  if (n == 0) return base::Error::New("gzip: output larger than its bound");
  out.resize(n);
  return out;
}

}  // namespace quorvane::transport
