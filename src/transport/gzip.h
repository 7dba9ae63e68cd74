#pragma once

// gzip compression with pooled compressors (libdeflate: whole buffers at
// about two thirds of zlib's CPU at the same level, output a little
// smaller; bench/gzip_bench.cc compares them).
//
// Thread-safety: `Gzip` may run on any number of threads at once; each call
// leases its own compressor for the duration of the call.

#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::transport {

// The compression level of every pooled compressor.
inline constexpr int kGzipLevel = 6;

// One complete gzip stream (RFC 1952) holding `data`.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace quorvane::transport
