/*
 * Turns a transaction and its payloads into one sealed, checksummed frame and reads such a frame
 * back. The encoder settles all lengths first, then seals metadata and payloads straight into the
 * caller's buffer; the decoder walks the same bytes forward once through a RecordSource. Both keep
 * one running CRC that starts from the header's checksum and grows over the body. Nothing in the
 * frame names a payload's entry outside the metadata, so both sides must visit embedded entries in
 * the same order.
 */
#include "src/store/record.h"

#include <algorithm>
#include <cstring>

#include "src/base/crc32c.h"
#include "src/store/aead.h"

namespace quorvane::store {
namespace {

// At most 2^62, a length read as u64 can be cast to int64 and have the header size added without
// overflow.
constexpr int64_t kMaxRecordLength = int64_t{1} << 62;
// Sealed payloads are passed through the trailer check in pieces of at most
// this size, so a replay never holds a whole payload.
constexpr size_t kSkipPiece = 32 << 10;

// Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
// The cast to unsigned char matters: a byte of 0x80 or more in a signed char would sign-extend and
// set the upper bits.
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Borrows the bytes, which must outlive the source. substr would silently shorten a read past the
// end, so callers have to check the range first.
class StringSource final : public RecordSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
  base::Result<std::string_view> Read(int64_t pos, size_t n) override {
    return bytes_.substr(static_cast<size_t>(pos), n);
  }

 private:
  std::string_view bytes_;
};

}  // namespace

std::string PayloadAdditional(int64_t item_id, std::string_view flow_id) {
  std::string aad(kPayloadMagic);
  // Four magic bytes plus eight for the ID; the flow ID follows, so flow "ab" gives 14 bytes.
  aad.resize(12);
  PutU64(aad.data() + 4, static_cast<uint64_t>(item_id));
  aad.append(flow_id);
  return aad;
}

// Changes tx as it goes, so after an error the entries' refs may already be altered and the buffer
// partly written.
base::Result<size_t> EncodeRecord(const Aead& aead, uint64_t sequence,
                                  std::span<const std::string_view> payloads,
                                  Transaction& tx, const RecordLimits& limits,
                                  std::string* buf) {
  // 1. Match the payloads to the embedded entries.
  size_t next = 0;
  for (Entry& e : tx.entries) {
    if (!e.embedded) continue;
    if (next >= payloads.size() ||
        static_cast<int64_t>(payloads[next].size()) != e.ref.size) {
      return ErrPayloadMismatch;
    }
    ++next;
    e.ref.length = e.ref.size + static_cast<int64_t>(kSealOverhead);
    if (e.ref.length > limits.max_sealed_payload_bytes) {
      return ErrPayloadTooLarge;
    }
  }
  if (next != payloads.size()) return ErrPayloadMismatch;

  // 2. The metadata, before the payload places are known: embedded entries
  // are written with segment 0 and offset 0.
  for (Entry& e : tx.entries) {
    // Offsets depend on the length of the JSON that would contain them; fixed zeros break that
    // circle.
    if (e.embedded) e.ref.segment = 0, e.ref.offset = 0;
  }
  QV_ASSIGN_OR_RETURN(std::string json, EncodeTransaction(tx));
  if (static_cast<int64_t>(json.size()) > limits.max_metadata_bytes) {
    return ErrMetadataTooLarge;
  }

  // 3. The record length after the header, trailer included.
  int64_t length = static_cast<int64_t>(json.size() + kSealOverhead) + 8;
  // The 8 above is the metadata length field plus the trailer. With a 28-byte seal overhead, 100
  // bytes of JSON and one 50-byte payload give 136 + 78 + 4 = 218, a frame of 242 bytes.
  for (const Entry& e : tx.entries) {
    if (e.embedded) length += e.ref.length + 4;
  }

  // 4. Header, then the body sealed straight into the buffer.
  const size_t size = kRecordHeaderBytes + static_cast<size_t>(length);
  if (buf->size() < size) buf->resize(size);
  // Taken only after the resize, which may move the buffer.
  char* frame = buf->data();
  std::memcpy(frame, kRecordMagic.data(), 4);
  PutU64(frame + 4, static_cast<uint64_t>(length));
  PutU64(frame + 12, sequence);
  const uint32_t header_crc = base::crc32c::Value(frame, 20);
  PutU32(frame + 20, header_crc);

  size_t pos = kRecordHeaderBytes;
  PutU32(frame + pos, static_cast<uint32_t>(json.size() + kSealOverhead));
  pos += 4;
  // Binding the metadata to the header means it won't decrypt under another sequence or length.
  QV_RETURN_IF_ERROR(
      aead.EncryptTo(json, std::string_view(frame, 20), frame + pos));
  pos += json.size() + kSealOverhead;
  next = 0;
  for (Entry& e : tx.entries) {
    if (!e.embedded) continue;
    std::string_view plain = payloads[next++];
    PutU32(frame + pos, static_cast<uint32_t>(e.ref.length));
    pos += 4;
    QV_RETURN_IF_ERROR(aead.EncryptTo(
        plain, PayloadAdditional(e.item.id, e.item.flow_id), frame + pos));
    // Points past the length field, at the first sealed byte.
    e.ref.offset = static_cast<int64_t>(pos);
    pos += static_cast<size_t>(e.ref.length);
  }
  // 5. The trailer check runs over the header's first 20 bytes and
  // everything after the header.
  const uint32_t crc = base::crc32c::Extend(
      header_crc, frame + kRecordHeaderBytes, pos - kRecordHeaderBytes);
  PutU32(frame + pos, crc);
  return size;
}

base::Result<DecodedRecord> DecodeRecordFrom(RecordSource& source,
                                             int64_t start, const Aead& aead,
                                             const RecordLimits& limits) {
  constexpr auto kHeader = static_cast<int64_t>(kRecordHeaderBytes);
  const int64_t size = source.size();
  if (size - start < kHeader) return ErrRecordTruncated;

  // 1. The header, kept: the metadata is sealed with its first 20 bytes.
  char header[kRecordHeaderBytes];
  {
    QV_ASSIGN_OR_RETURN(std::string_view h,
                        source.Read(start, kRecordHeaderBytes));
    // Copied because the view dies at the next Read, while these bytes are needed again for
    // decryption.
    std::memcpy(header, h.data(), sizeof header);
  }
  const uint32_t header_crc = base::crc32c::Value(header, 20);
  if (std::memcmp(header, kRecordMagic.data(), 4) != 0 ||
      GetU32(header + 20) != header_crc) {
    return ErrHeaderCheck;
  }
  const uint64_t raw_length = GetU64(header + 4);
  const uint64_t seq = GetU64(header + 12);
  // 8 is the smallest length that holds the metadata length field and the trailer.
  if (raw_length < 8 || raw_length > static_cast<uint64_t>(kMaxRecordLength) ||
      seq == 0) {
    return ErrHeaderFields;
  }
  const auto length = static_cast<int64_t>(raw_length);
  // Subtracting from the size, not adding to start, keeps the comparison free of overflow.
  if (length > size - start - kHeader) return ErrRecordTruncated;

  // 2. The body as one stream ending where the trailer begins.
  const int64_t body_end = start + kHeader + length - 4;
  int64_t pos = start + kHeader;
  uint32_t crc = header_crc;
  // Body bytes are read only through here, which keeps position and checksum in step and stops
  // short of the trailer. The returned view lasts until the next read.
  auto read = [&](size_t want) -> base::Result<std::string_view> {
    if (static_cast<int64_t>(want) > body_end - pos) return ErrBoundary;
    QV_ASSIGN_OR_RETURN(std::string_view got, source.Read(pos, want));
    pos += static_cast<int64_t>(want);
    crc = base::crc32c::Extend(crc, got);
    return got;
  };

  QV_ASSIGN_OR_RETURN(std::string_view m, read(4));
  const uint32_t meta_len = GetU32(m.data());
  // Checked before reading, so a damaged length can't request an oversized piece.
  if (static_cast<int64_t>(meta_len) >
          limits.max_metadata_bytes + static_cast<int64_t>(kSealOverhead) ||
      static_cast<int64_t>(meta_len) > length - 8) {
    return ErrMetadataLength;
  }
  QV_ASSIGN_OR_RETURN(std::string_view meta, read(meta_len));
  QV_ASSIGN_OR_RETURN(std::string json,
                      aead.Decrypt(meta, std::string_view(header, 20)));
  DecodedRecord record;
  record.sequence = seq;
  record.size = kHeader + length;
  QV_ASSIGN_OR_RETURN(record.tx, DecodeTransaction(json));

  for (Entry& e : record.tx.entries) {
    if (!e.embedded) continue;
    QV_ASSIGN_OR_RETURN(std::string_view l, read(4));
    const int64_t sealed_len = GetU32(l.data());
    // Compared without computing size + 28, which would overflow for a
    // size near the top of int64.
    if (sealed_len < static_cast<int64_t>(kSealOverhead) ||
        e.ref.size != sealed_len - static_cast<int64_t>(kSealOverhead) ||
        sealed_len > limits.max_sealed_payload_bytes) {
      return ErrPayloadLength;
    }
    e.ref.segment = 0;
    e.ref.offset = pos - start;
    e.ref.length = sealed_len;
    // The bytes are read only to feed the checksum: 70000 sealed bytes pass as 32768, 32768 and
    // 4464.
    for (int64_t left = sealed_len; left > 0;) {
      const auto piece = static_cast<size_t>(
          std::min<int64_t>(left, static_cast<int64_t>(kSkipPiece)));
      QV_RETURN_IF_ERROR(read(piece).error());
      left -= static_cast<int64_t>(piece);
    }
  }
  // Body bytes that no entry accounts for make the frame invalid.
  if (pos != body_end) return ErrBoundary;
  // Read directly from the source, since the trailer lies beyond body_end and must not enter its
  // own checksum.
  QV_ASSIGN_OR_RETURN(std::string_view trailer, source.Read(pos, 4));
  if (GetU32(trailer.data()) != crc) return ErrTrailer;
  return record;
}

base::Result<DecodedRecord> DecodeRecord(std::string_view bytes,
                                         const Aead& aead,
                                         const RecordLimits& limits) {
  StringSource source(bytes);
  return DecodeRecordFrom(source, 0, aead, limits);
}

}  // namespace quorvane::store
