#include "src/store/journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "src/store/aead.h"
#include "src/store/errors.h"

namespace quorvane::store {
namespace {

// Reads exactly n bytes at offset; a short read is an unexpected end.
base::Error ReadFull(base::File& file, int64_t offset, char* buf, size_t n) {
  QV_ASSIGN_OR_RETURN(size_t got, file.ReadAt(offset, buf, n));
  if (got != n) return base::ErrUnexpectedEOF;
  return {};
}

// A decimal unsigned 64-bit number other than 0, as in a segment name.
std::optional<uint64_t> ParseSegmentNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

// A segment as a record source, read piece by piece into one buffer.
class FileSource final : public RecordSource {
 public:
  FileSource(base::File& file, int64_t size) : file_(file), size_(size) {}
  int64_t size() const override { return size_; }
  base::Result<std::string_view> Read(int64_t pos, size_t n) override {
    if (buf_.size() < n) buf_.resize(n);
    QV_RETURN_IF_ERROR(ReadFull(file_, pos, buf_.data(), n));
    return std::string_view(buf_.data(), n);
  }

 private:
  base::File& file_;
  const int64_t size_;
  std::string buf_;
};

}  // namespace

Journal::Journal(Options options, const Aead& aead)
    : options_(std::move(options)), aead_(aead) {}

Journal::~Journal() { (void)Close(); }

std::string Journal::SegmentPath(uint64_t n) const {
  return base::JoinPath(options_.dir, fmt::format("{:020d}.wal", n));
}

std::vector<uint64_t> Journal::Segments() const {
  std::vector<uint64_t> out;
  out.reserve(files_.size());
  for (const auto& [n, file] : files_) out.push_back(n);
  return out;
}

base::Result<int64_t> Journal::SegmentSize(uint64_t n) const {
  return files_.at(n)->Size();
}

base::Error Journal::Rotate() {
  const uint64_t n = active_ + 1;
  QV_ASSIGN_OR_RETURN(
      auto file,
      options_.env->OpenFile(SegmentPath(n),
                             base::kOpenRead | base::kOpenWrite |
                                 base::kOpenCreate | base::kOpenExclusive,
                             0600));
  if (base::Error err = options_.env->SyncDir(options_.dir); !err.ok()) {
    (void)file->Close();
    return err;
  }
  files_[n] = std::move(file);
  active_ = n;
  tail_ = 0;
  return {};
}

base::Error Journal::RemoveSegment(uint64_t n) {
  auto it = files_.find(n);
  if (it == files_.end()) return {};
  base::Error closed = it->second->Close();
  files_.erase(it);
  QV_RETURN_IF_ERROR(closed);
  return options_.env->Remove(SegmentPath(n));
}

base::Error Journal::Close() {
  base::Error joined;
  for (auto& [n, file] : files_) {
    base::Error err = file->Close();
    if (!err.ok()) joined = base::JoinErrors({joined, err});
  }
  files_.clear();
  return joined;
}

base::Error Journal::Append(std::span<const std::string_view> payloads,
                            Transaction& tx) {
  frame_.clear();
  QV_RETURN_IF_ERROR(EncodeRecord(aead_, sequence_ + 1, payloads, tx,
                                  options_.limits, &frame_));
  const auto size = static_cast<int64_t>(frame_.size());

  // Records are never split; a new segment when this one would overflow.
  if (active_ == 0 || (tail_ > 0 && tail_ + size > options_.segment_bytes)) {
    QV_RETURN_IF_ERROR(Rotate());
  }
  base::File& file = *files_.at(active_);

  // The frame goes out field by field: header, metadata length, metadata,
  // each payload's length and payload, trailer.
  std::vector<std::string_view> pieces;
  const std::string_view frame = frame_;
  size_t at = 0;
  auto piece = [&](size_t end) {
    pieces.push_back(frame.substr(at, end - at));
    at = end;
  };
  piece(kRecordHeaderBytes);
  piece(at + 4);
  uint32_t meta_len = 0;
  for (int i = 3; i >= 0; --i) {
    meta_len = (meta_len << 8) | static_cast<unsigned char>(frame[at - 4 + i]);
  }
  piece(at + meta_len);
  for (const Entry& e : tx.entries) {
    if (!e.embedded) continue;
    piece(at + 4);
    piece(at + static_cast<size_t>(e.ref.length));
  }
  piece(frame.size());
  int64_t pos = tail_;
  for (std::string_view p : pieces) {
    QV_RETURN_IF_ERROR(file.WriteAt(pos, p));
    pos += static_cast<int64_t>(p.size());
  }

  // Durable before anything changes in memory.
  QV_RETURN_IF_ERROR(file.Sync());

  for (Entry& e : tx.entries) {
    if (!e.embedded) continue;
    e.ref.segment = active_;
    e.ref.offset += tail_;
  }
  tail_ = pos;
  ++sequence_;
  return {};
}

base::Error Journal::Recover(const ApplyFn& apply) {
  // Segment names.
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      options_.env->ListDir(options_.dir));
  std::vector<uint64_t> numbers;
  for (std::string_view name : names) {
    constexpr std::string_view kSuffix = ".wal";
    if (name.size() < kSuffix.size() ||
        name.substr(name.size() - kSuffix.size()) != kSuffix) {
      continue;
    }
    auto n = ParseSegmentNumber(name.substr(0, name.size() - kSuffix.size()));
    if (!n) return ErrSegmentName;
    numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  // Two spellings of one number ("1.wal" beside the canonical name) would
  // otherwise replay the same file twice.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  // Verify and replay every segment in order.
  const uint64_t after = sequence_;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const uint64_t n = numbers[i];
    QV_ASSIGN_OR_RETURN(
        auto file, options_.env->OpenFile(
                       SegmentPath(n), base::kOpenRead | base::kOpenWrite, 0));
    files_[n] = std::move(file);
    auto valid = RecoverSegment(n, i + 1 == numbers.size(), after, apply);
    if (!valid.ok()) {
      return WrapPrefix(fmt::format("日志 {} 校验失败：", n), valid.error());
    }
    active_ = n;
    tail_ = *valid;
  }
  return {};
}

base::Result<int64_t> Journal::RecoverSegment(uint64_t n, bool last,
                                              uint64_t after,
                                              const ApplyFn& apply) {
  base::File& file = *files_.at(n);
  QV_ASSIGN_OR_RETURN(const int64_t size, file.Size());
  FileSource source(file, size);
  for (int64_t p = 0;;) {
    if (p >= size) return p;
    auto record = DecodeRecordFrom(source, p, aead_, options_.limits);
    if (!record.ok()) {
      if (!base::Is(record.error(), ErrRecordTruncated)) return record.error();
      // A torn frame: only the last segment may end in one.
      if (!last) return ErrSealedTruncated;
      QV_RETURN_IF_ERROR(file.Truncate(p));
      QV_RETURN_IF_ERROR(file.Sync());
      return p;
    }
    if (record->sequence > after) {
      if (record->sequence != sequence_ + 1) return ErrSequenceGap;
      for (Entry& e : record->tx.entries) {
        if (!e.embedded) continue;
        e.ref.segment = n;
        e.ref.offset += p;
      }
      apply(std::move(record->tx));
      sequence_ = record->sequence;
    }
    p += record->size;
  }
}

base::Result<std::string> Journal::ReadPayload(const Entry& entry) const {
  auto it = files_.find(entry.ref.segment);
  if (it == files_.end()) return ErrPayloadFile;
  if (entry.ref.length < 0) return ErrCorruptBlob;
  std::string buf(static_cast<size_t>(entry.ref.length), '\0');
  QV_ASSIGN_OR_RETURN(
      size_t got, it->second->ReadAt(entry.ref.offset, buf.data(), buf.size()));
  if (got != buf.size()) return base::ErrUnexpectedEOF;
  auto n = aead_.DecryptInPlace(
      buf.data(), buf.size(),
      PayloadAdditional(entry.item.id, entry.item.flow_id));
  if (!n.ok()) {
    if (base::Is(n.error(), ErrCorruptBlob)) return n.error();
    return WrapPrefix("队列载荷校验失败：", n.error());
  }
  if (static_cast<int64_t>(*n) != entry.ref.size) return ErrPayloadSize;
  buf.resize(*n);
  return buf;
}

base::Error Journal::Check() const {
  auto it = files_.find(active_);
  if (active_ == 0 || it == files_.end()) return ErrActiveMissing;
  QV_ASSIGN_OR_RETURN(const int64_t size, it->second->Size());
  if (size != tail_) return ErrActiveBoundary;
  return {};
}

}  // namespace quorvane::store
