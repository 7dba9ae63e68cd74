#pragma once

// The socket listener of the listen kinds: one TCP listener (plain or TLS)
// or one UDP socket at the flow's "address", connections cut into records
// (lines, or octet-counted syslog frames), or handed whole to a protocol
// reader. Each kind's file says what a record or a connection becomes.
//
// Threads: Listen runs on the flow's runner; each accepted connection runs
// on a thread of its own that Listen joins before it returns, at most
// kMaxConnections at once. A connection has no idle limit: a silent peer
// keeps its slot until it closes or the flow stops.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/io.h"
#include "src/base/result.h"

namespace quorvane::transport {
class Stream;
}  // namespace quorvane::transport

namespace quorvane::source {

class Adapter;

inline constexpr size_t kMaxConnections = 128;
inline constexpr size_t kReadBufferBytes = 4096;
// The largest record of a TCP connection, its line feed counted, and the
// largest octet count of a syslog frame.
inline constexpr size_t kMaxRecordBytes = size_t{1} << 20;
// The prefix of an octet-counted frame, its space included.
inline constexpr size_t kMaxOctetPrefix = 10;
inline constexpr size_t kDatagramBytes = 65536;

inline constexpr base::ErrorSentinel ErrRecordTooLarge{"记录超过 1 MiB"};
inline constexpr base::ErrorSentinel ErrOctetPrefixTooLong{"Syslog 长度超限"};
inline constexpr base::ErrorSentinel ErrOctetCount{"Syslog 长度无效"};
inline constexpr std::string_view kDatagramDropped =
    "UDP 数据丢弃：解码或队列错误";

// What one listen kind does with its input.
struct ListenSpec {
  // Whether a connection starting with a digit is read as octet-counted
  // frames.
  bool octet_counting = false;
  // One record: a line of a connection without its line end, one frame,
  // or one datagram exactly as received (`datagram`). The record's bytes
  // are valid only during the call.
  base::Error (*record)(Adapter& adapter, const base::Context& ctx,
                        std::string_view record, const std::string& remote,
                        bool datagram) = nullptr;
  // A protocol reader that takes a whole connection instead of records.
  base::Error (*conn)(Adapter& adapter, const base::Context& ctx,
                      transport::Stream& stream) = nullptr;
};

// Binds the flow's "address" ("transport" "udp": a UDP socket, else TCP,
// with TLS when "tls_cert" is set), calls the adapter's `ready`, and serves
// until the socket fails or `ctx` ends; returns what ended it.
base::Error Listen(Adapter& adapter, const base::Context& ctx,
                   const ListenSpec& spec);

// Cuts a byte stream into records through a buffer of kReadBufferBytes.
class RecordReader {
 public:
  RecordReader(base::Reader& r, bool octet_counting)
      : r_(r), octet_counting_(octet_counting) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The next record with its trailing run of CR and LF removed;
  // base::ErrEOF at the end of the stream (a last line without its line
  // feed is still a record), the framing errors above, or the stream's.
  base::Result<std::string> Next();

 private:
  // Reads more behind what is buffered; ErrEOF at the end.
  base::Error Fill();
  size_t buffered() const { return end_ - start_; }

  base::Reader& r_;
  const bool octet_counting_;
  char buf_[kReadBufferBytes];
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads `r` record by record and hands each to `spec.record` until the
// stream ends (base::ErrEOF) or a record fails.
base::Error Lines(Adapter& adapter, const base::Context& ctx, base::Reader& r,
                  const std::string& remote, const ListenSpec& spec);

}  // namespace quorvane::source
