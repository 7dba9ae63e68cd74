#pragma once

// The journal record frame, as pure functions over bytes: `EncodeRecord`
// builds one frame from a transaction and its payloads, `DecodeRecord` reads
// one back and says precisely what is wrong with a damaged one. The journal
// (journal.h) places frames in segment files and replays them; nothing here
// knows about files.
//
// Layout, all integers little-endian:
//
//   header   "QVQ1" | length u64 | sequence u64 | CRC-32C of the 20 bytes
//   before body     M u32 | metadata sealed with the header's first 20 bytes as
//            authenticated data (M bytes)
//            per embedded entry, in entry order:
//              L u32 | payload sealed with PayloadAdditional(item) (L bytes)
//   trailer  CRC-32C over the header's first 20 bytes and the whole body
//
// `length` counts everything after the header, trailer included. Payloads
// are authenticated only when read (journal.h); at replay the trailer alone
// covers them, so a replay never holds a payload in memory.
//
// Thread-safety: pure functions; sources are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/store/transaction.h"

namespace quorvane::store {

class Aead;

inline constexpr size_t kRecordHeaderBytes = 24;
inline constexpr std::string_view kRecordMagic = "QVQ1";
inline constexpr std::string_view kPayloadMagic = "QVP1";

// What a decoder can find wrong with a frame. Texts are the journal's.
inline constexpr base::ErrorSentinel ErrRecordTruncated{"日志记录不完整"};
inline constexpr base::ErrorSentinel ErrHeaderCheck{"日志头校验失败"};
inline constexpr base::ErrorSentinel ErrHeaderFields{"日志头长度或序号无效"};
inline constexpr base::ErrorSentinel ErrMetadataLength{"日志元数据长度无效"};
inline constexpr base::ErrorSentinel ErrPayloadLength{"日志载荷长度无效"};
inline constexpr base::ErrorSentinel ErrBoundary{"日志事务边界无效"};
inline constexpr base::ErrorSentinel ErrTrailer{"日志内容校验失败"};
// What an encoder refuses.
inline constexpr base::ErrorSentinel ErrPayloadMismatch{"持久事务载荷不匹配"};
inline constexpr base::ErrorSentinel ErrPayloadTooLarge{
    "单个队列载荷超过 1GiB"};
inline constexpr base::ErrorSentinel ErrMetadataTooLarge{
    "持久事务元数据超过 64MiB"};

// Size limits a frame must keep, on both sides.
struct RecordLimits {
  // Largest transaction JSON before sealing.
  int64_t max_metadata_bytes = int64_t{1} << 26;
  // Largest sealed payload (plaintext + 28).
  int64_t max_sealed_payload_bytes = int64_t{1} << 30;
};

// The authenticated data of a queue payload: "QVP1", the item ID as 8-byte
// little-endian, then the flow ID's bytes.
std::string PayloadAdditional(int64_t item_id, std::string_view flow_id);

// Writes the frame of `tx` with journal sequence `sequence` into `*buf`
// from its start and returns the frame's length. `buf` only ever grows, so a
// buffer reused from record to record is overwritten, never cleared or
// filled again; bytes past the frame are left as they were. `payloads` are
// the plaintext payloads of tx's embedded entries, in entry order. Embedded
// entries are written with segment 0 and offset 0 in the metadata;
// afterwards each one's `ref.offset` is its sealed payload's position from
// the start of the frame and `ref.length` its sealed length (the caller adds
// the frame's place in the journal).
base::Result<size_t> EncodeRecord(const Aead& aead, uint64_t sequence,
                                  std::span<const std::string_view> payloads,
                                  Transaction& tx, const RecordLimits& limits,
                                  std::string* buf);

// One frame read back. Embedded entries have `ref.offset` counted from the
// frame's start and `ref.segment` 0.
struct DecodedRecord {
  uint64_t sequence = 0;
  int64_t size = 0;  // header + length: the bytes the frame takes
  Transaction tx;
};

// Where a decoder reads a frame from: bytes in memory, or a segment file
// read piece by piece (journal.cc).
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Bytes available from position 0.
  virtual int64_t size() const = 0;
  // `n` bytes at `pos`, valid until the next call. REQUIRES: pos + n <=
  // size().
  virtual base::Result<std::string_view> Read(int64_t pos, size_t n) = 0;
};

// The frame starting at `start` in `source`. ErrRecordTruncated when the
// source ends before the frame does (a torn tail); every other error names
// the broken part.
base::Result<DecodedRecord> DecodeRecordFrom(RecordSource& source,
                                             int64_t start, const Aead& aead,
                                             const RecordLimits& limits);
// The frame at the start of `bytes`; bytes after it are not looked at.
base::Result<DecodedRecord> DecodeRecord(std::string_view bytes,
                                         const Aead& aead,
                                         const RecordLimits& limits);

}  // namespace quorvane::store
