#include "src/transport/gzip.h"

#include <zlib.h>

#include <climits>
#include <memory>

#include "src/base/pool.h"

namespace quorvane::transport {
namespace {

// A deflate stream set up for gzip framing at kGzipLevel. Setting one up
// allocates about 256 KiB of window and hash tables, which is why they are
// pooled; deflateReset keeps the allocation and the level.
class Compressor {
 public:
  Compressor() {
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
    init_ = deflateInit2(&zs_, kGzipLevel, Z_DEFLATED, 15 + 16, 8,
                         Z_DEFAULT_STRATEGY);
  }
  ~Compressor() {
    if (init_ == Z_OK) deflateEnd(&zs_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void Reset() {
    if (init_ == Z_OK) deflateReset(&zs_);
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    zs_.next_out = nullptr;
    zs_.avail_out = 0;
  }

  base::Result<std::string> Compress(std::string_view data) {
    if (init_ != Z_OK) return ZlibError(init_);
    std::string out;
    out.resize(deflateBound(&zs_, data.size() > ULONG_MAX
                                      ? ULONG_MAX
                                      : static_cast<uLong>(data.size())) +
               32);
    size_t written = 0;
    const auto* in = reinterpret_cast<const Bytef*>(data.data());
    size_t left = data.size();
    for (;;) {
      // zlib counts in 32-bit units: feed larger inputs in slices.
      const uInt chunk = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
      zs_.next_in = const_cast<Bytef*>(in);
      zs_.avail_in = chunk;
      const int flush = chunk == left ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        if (written == out.size()) out.resize(out.size() * 2);
        const size_t room = out.size() - written;
        zs_.next_out = reinterpret_cast<Bytef*>(out.data() + written);
        zs_.avail_out = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
        const uInt before = zs_.avail_out;
        rc = deflate(&zs_, flush);
        written += before - zs_.avail_out;
        if (rc == Z_STREAM_ERROR) return ZlibError(rc);
      } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      in += chunk;
      left -= chunk;
      if (flush == Z_FINISH) break;
    }
    out.resize(written);
    return out;
  }

 private:
  static base::Error ZlibError(int rc) {
    return base::Error::New(std::string("gzip: ") + zError(rc));
  }

  z_stream zs_{};
  int init_ = Z_STREAM_ERROR;
};

base::Pool<Compressor>& Compressors() {
  static base::Pool<Compressor> pool(
      [] { return std::make_unique<Compressor>(); },
      [](Compressor& c) { c.Reset(); });
  return pool;
}

}  // namespace

base::Result<std::string> Gzip(std::string_view data) {
  auto compressor = Compressors().Get();
  return compressor->Compress(data);
}

}  // namespace quorvane::transport
