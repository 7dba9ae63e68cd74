/*
 * Decompresses gzip and zstd streams behind the Reader interface, and zlib data held in memory.
 * Both stream readers pull compressed blocks through Input, hand them to the library and consume
 * only what it took, so bytes after a member or frame stay buffered for the next. They return
 * output as soon as there is some, and report a truncated stream only once nothing more comes out.
 * The first error is kept and repeated by later reads. Input refers to the caller's source, which
 * must outlive the reader.
 */
#include "src/transport/decompress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace quorvane::transport {
namespace {

// Serves both as the size of the input buffer and as the step by which InflateZlib grows its
// output.
constexpr size_t kInputBlock = size_t{64} << 10;

const base::Error& InvalidHeader() {
  static const base::Error* e =
      new base::Error(base::Error::New("gzip: invalid header"));
  return *e;
}

// The input side shared by both readers: a block of the source at a time.
class Input {
 public:
  explicit Input(base::Reader& src) : src_(src), buf_(kInputBlock) {}

  // Reads more when nothing is left; false at the source's end.
  base::Result<bool> Fill() {
    // Leaves unread bytes alone, so callers may call it on each round. Once the source has
    // returned 0, eof_ stops it from being read again.
    if (pos_ < len_) return true;
    if (eof_) return false;
    base::Result<size_t> n = src_.Read(buf_.data(), buf_.size());
    if (!n.ok()) return n.error();
    pos_ = 0;
    len_ = *n;
    if (*n == 0) eof_ = true;
    return *n > 0;
  }
  // Tops up until `want` bytes are buffered or the source ends; returns how
  // many are buffered.
  base::Result<size_t> Peek(size_t want) {
    // Moves the unread bytes to the front so that `want` bytes can lie in one piece. With 4 bytes
    // left at position 65532, they go to 0 and the source is read in behind them. `want` must not
    // exceed kInputBlock.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    while (len_ < want && !eof_) {
      base::Result<size_t> n =
          src_.Read(buf_.data() + len_, buf_.size() - len_);
      if (!n.ok()) return n.error();
      if (*n == 0) eof_ = true;
      len_ += *n;
    }
    return len_;
  }

  const char* data() const { return buf_.data() + pos_; }
  size_t size() const { return len_ - pos_; }
  void Consume(size_t n) { pos_ += n; }

 private:
  base::Reader& src_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// Checks that a member header starts here: EOF when nothing follows.
base::Error CheckHeader(Input& in) {
  // Peek consumes nothing, so inflate still sees the header and parses it itself.
  base::Result<size_t> have = in.Peek(10);
  if (!have.ok()) return have.error();
  if (*have == 0) return base::ErrEOF;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  // Tests whichever bytes are there, so a wrong first byte is an invalid header even in a tiny
  // input, while a correct but short start, such as 1f 8b alone, is an unexpected end.
  if ((*have >= 1 && p[0] != 0x1f) || (*have >= 2 && p[1] != 0x8b) ||
      (*have >= 3 && p[2] != Z_DEFLATED)) {
    return InvalidHeader();
  }
  if (*have < 10) return base::ErrUnexpectedEOF;
  return base::Error();
}

class GzipReader final : public base::Reader {
 public:
  explicit GzipReader(base::Reader& src) : in_(src) {}
  ~GzipReader() override {
    if (init_) inflateEnd(&zs_);
  }

  // Reads from the source, so a bad header fails the construction of the reader; an empty source
  // gives ErrEOF.
  base::Error Init() {
    QV_RETURN_IF_ERROR(CheckHeader(in_));
    // 15 window bits plus 16: gzip framing only.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
      return base::Error::New("gzip: out of memory");
    }
    init_ = true;
    return base::Error();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    if (done_ || n == 0) return size_t{0};
    // zlib counts in uInt, so a larger request is served in part.
    n = std::min<size_t>(n, UINT_MAX);
    for (;;) {
      // A gzip stream may hold several members back to back. After one ends, the source must
      // either end too or start another valid header; trailing bytes of another kind are an error.
      if (member_end_) {
        base::Error h = CheckHeader(in_);
        if (h.Is(base::ErrEOF)) {
          done_ = true;
          return size_t{0};
        }
        if (!h.ok()) return Fail(h);
        inflateReset(&zs_);
        member_end_ = false;
      }
      // At the source's end inflate still runs, with no input, because it may hold output that did
      // not fit into the previous buffer.
      base::Result<bool> more = in_.Fill();
      if (!more.ok()) return Fail(more.error());
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      zs_.avail_in = static_cast<uInt>(in_.size());
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = static_cast<uInt>(n);
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      // avail_in is what inflate left over: with 100 bytes offered and 30 left, 70 are consumed,
      // and the 30 may begin the next member.
      in_.Consume(in_.size() - zs_.avail_in);
      const size_t produced = n - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        member_end_ = true;
      } else if (rc == Z_DATA_ERROR) {
        const std::string msg = zs_.msg != nullptr ? zs_.msg : "invalid data";
        // zlib's messages for a mismatch in the trailer's CRC or its length; both become one
        // error.
        if (msg == "incorrect data check" || msg == "incorrect length check") {
          return Fail(base::Error::New("gzip: invalid checksum"));
        }
        return Fail(base::Error::New("gzip: " + msg));
      } else if (rc == Z_MEM_ERROR) {
        return Fail(base::Error::New("gzip: out of memory"));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(base::Error::New(std::string("gzip: ") + zError(rc)));
      }
      if (produced > 0) return produced;
      // Z_BUF_ERROR was let through above because it only means no progress. With no output, no
      // member end and no more input, the stream is cut short.
      if (!member_end_ && !*more) return Fail(base::ErrUnexpectedEOF);
    }
  }

 private:
  base::Error Fail(base::Error e) {
    err_ = std::move(e);
    return err_;
  }

  Input in_;
  z_stream zs_{};
  bool init_ = false;
  bool member_end_ = false;
  bool done_ = false;
  base::Error err_;
};

class ZstdReader final : public base::Reader {
 public:
  explicit ZstdReader(base::Reader& src) : in_(src) {}
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }

  base::Error Init(size_t max_window) {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return base::Error::New("zstd: out of memory");
    // The limit is a power of two, rounded down: 10,000,000 has bit width 24, giving log 23, or 8
    // MiB. Values under 10 are raised to 10, the smallest zstd accepts.
    const int log = static_cast<int>(std::bit_width(max_window) - 1);
    const size_t rc =
        ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, std::max(log, 10));
    if (ZSTD_isError(rc)) return Error(rc);
    return base::Error();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    if (done_ || n == 0) return size_t{0};
    for (;;) {
      base::Result<bool> more = in_.Fill();
      if (!more.ok()) return Fail(more.error());
      ZSTD_inBuffer src{in_.data(), in_.size(), 0};
      ZSTD_outBuffer dst{buf, n, 0};
      const size_t rc = ZSTD_decompressStream(dctx_, &dst, &src);
      in_.Consume(src.pos);
      if (ZSTD_isError(rc)) return Fail(Error(rc));
      // A call that moved nothing must not touch in_frame_: at a clean end its non-zero result
      // would look like an open frame.
      if (src.pos > 0 || dst.pos > 0) {
        started_ = true;
        // 0: a frame ended and everything of it was flushed.
        in_frame_ = rc != 0;
      }
      if (dst.pos > 0) return dst.pos;
      // Input was offered, none was taken and nothing came out; another round would be the same,
      // so this breaks an endless loop.
      if (*more && src.pos == 0) {
        return Fail(base::Error::New("zstd: decoder made no progress"));
      }
      if (!*more) {
        // The end of the source is clean only between frames. An empty source never starts one and
        // reads as empty output.
        if (in_frame_ && started_) return Fail(base::ErrUnexpectedEOF);
        done_ = true;
        return size_t{0};
      }
    }
  }

 private:
  static base::Error Error(size_t rc) {
    return base::Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc));
  }
  base::Error Fail(base::Error e) {
    err_ = std::move(e);
    return err_;
  }

  Input in_;
  ZSTD_DCtx* dctx_ = nullptr;
  bool started_ = false;
  bool in_frame_ = false;
  bool done_ = false;
  base::Error err_;
};

}  // namespace

base::Result<std::unique_ptr<base::Reader>> NewGzipReader(base::Reader& src) {
  auto r = std::make_unique<GzipReader>(src);
  QV_RETURN_IF_ERROR(r->Init());
  return std::unique_ptr<base::Reader>(std::move(r));
}

base::Result<std::unique_ptr<base::Reader>> NewZstdReader(base::Reader& src,
                                                          size_t max_window) {
  auto r = std::make_unique<ZstdReader>(src);
  QV_RETURN_IF_ERROR(r->Init(max_window));
  return std::unique_ptr<base::Reader>(std::move(r));
}

base::Result<std::string> InflateZlib(std::string_view data, size_t max) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Error::New("zlib: out of memory");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT_MAX));
  int rc = Z_OK;
  // The output grows with what the stream holds, never past `max`.
  while (rc != Z_STREAM_END && out.size() < max) {
    const size_t before = out.size();
    // With max 100,000 the steps are 65,536 and then 34,464 bytes. Once max is reached the loop
    // ends, and what was inflated is returned without an error.
    const size_t step = std::min<size_t>(max - before, kInputBlock);
    out.resize(before + step);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(step);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Trims the part of the step that inflate did not fill, so out.size() is the true count for
    // the next round.
    out.resize(before + step - zs.avail_out);
    // There was room for output but no input left, so the stream stops before its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return base::Error(base::ErrUnexpectedEOF);
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      const std::string reason = zs.msg != nullptr ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return base::Error::New("zlib: " + reason);
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace quorvane::transport
