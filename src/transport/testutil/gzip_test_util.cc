/*
 * Inflates one complete gzip stream held in memory, 16 KiB of output at a time.
 */
#include "src/transport/testutil/gzip_test_util.h"

#include <zlib.h>

namespace quorvane::transport::testutil {

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 makes zlib accept only the gzip format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<error>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // Truncated input ends the loop with Z_BUF_ERROR, and bytes after the stream leave avail_in
  // above zero; both count as errors.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<error>";
}

}  // namespace quorvane::transport::testutil
