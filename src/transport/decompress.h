#pragma once

// Bounded decompressing readers over a byte stream, for bodies that arrive
// from outside: gzip (members one after another, as senders concatenate
// them) and zstd (one decoding thread, a largest accepted window).
// Neither buffers more than its own input block and, for zstd, the frame's
// window; callers bound what they read with base::ReadAtMost.
//
// Thread-safety: a reader belongs to one thread at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/io.h"
#include "src/base/result.h"

namespace quorvane::transport {

// Reads the first member's header before returning: an empty source gives
// base::ErrEOF, a short one base::ErrUnexpectedEOF, anything but a gzip
// header "gzip: invalid header". Later errors: "gzip: invalid header" for a
// bad member after the first, "gzip: invalid checksum" for a failed CRC or
// length check, "gzip: <zlib's reason>" for broken deflate data,
// base::ErrUnexpectedEOF for a cut stream, and the source's own errors.
// `src` must outlive the reader.
base::Result<std::unique_ptr<base::Reader>> NewGzipReader(base::Reader& src);

// The largest window a zstd frame may ask for: frames that need more are
// refused before anything is allocated, which keeps the decoder's memory
// near the window (plus one block) however the frame was made.
inline constexpr size_t kZstdMaxWindow = size_t{32} << 20;

// Errors: "zstd: <zstd's reason>" (a window above `max_window` among them),
// base::ErrUnexpectedEOF for a frame cut short, and the source's own
// errors. An empty source reads as empty. `src` must outlive the reader.
base::Result<std::unique_ptr<base::Reader>> NewZstdReader(
    base::Reader& src, size_t max_window = kZstdMaxWindow);

// One whole zlib stream (RFC 1950) held in memory, inflated into at most
// `max` bytes: a result of `max` bytes may have more behind it, so callers
// that refuse longer data ask for their limit plus one. Errors: "zlib:
// <zlib's reason>", base::ErrUnexpectedEOF for a cut stream.
base::Result<std::string> InflateZlib(std::string_view data, size_t max);

}  // namespace quorvane::transport
