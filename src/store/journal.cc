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

// Whether every byte of `source` from `from` to its end is zero.
base::Result<bool> AllZero(RecordSource& source, int64_t from) {
  constexpr int64_t kPiece = 32 << 10;
  for (int64_t p = from; p < source.size();) {
    const auto n = static_cast<size_t>(std::min(kPiece, source.size() - p));
    QV_ASSIGN_OR_RETURN(std::string_view bytes, source.Read(p, n));
    if (bytes.find_first_not_of('\0') != std::string_view::npos) return false;
    p += static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

Journal::Journal(Options options, const Aead& aead)
    : options_(std::move(options)),
      aead_(aead),
      log_(options_.logger != nullptr ? *options_.logger
                                      : base::DefaultLogger()) {}

Journal::~Journal() { (void)Close(); }

std::string Journal::SegmentPath(uint64_t n) const {
  return SegmentPath(options_.dir, n);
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

std::string Journal::SegmentPath(std::string_view dir, uint64_t n) {
  return base::JoinPath(dir, fmt::format("{:020d}.wal", n));
}

base::Result<std::unique_ptr<base::File>> Journal::CreateSegment(
    base::Env* env, const std::string& dir, uint64_t n) {
  QV_ASSIGN_OR_RETURN(
      auto file, env->OpenFile(SegmentPath(dir, n),
                               base::kOpenRead | base::kOpenWrite |
                                   base::kOpenCreate | base::kOpenExclusive,
                               0600));
  if (base::Error err = env->SyncDir(dir); !err.ok()) {
    // The name may be on the disk or not. It goes, so that the next attempt
    // (after descriptors or space came back) creates it afresh; when it
    // cannot go, that error comes first, as the next attempt would find
    // the name taken.
    (void)file->Close();
    base::Error removed = env->Remove(SegmentPath(dir, n));
    return removed.ok() ? err : base::JoinErrors({removed, err});
  }
  return file;
}

void Journal::Install(uint64_t n, std::unique_ptr<base::File> file) {
  files_[n] = std::move(file);
  active_ = n;
  tail_ = written_ = 0;
}

base::Error Journal::Rotate() {
  const uint64_t n = active_ + 1;
  QV_ASSIGN_OR_RETURN(auto file, CreateSegment(options_.env, options_.dir, n));
  Install(n, std::move(file));
  return {};
}

std::shared_ptr<base::File> Journal::Drop(uint64_t n) {
  auto it = files_.find(n);
  if (it == files_.end()) return nullptr;
  std::shared_ptr<base::File> file = std::move(it->second);
  files_.erase(it);
  return file;
}

base::Error Journal::DeleteSegment(base::Env* env, const std::string& dir,
                                   uint64_t n,
                                   std::shared_ptr<base::File> file) {
  if (file == nullptr) return {};
  // The last holder closes the file (see Close); a reader still holding
  // the segment reads on: the name goes, the open file stays until it lets
  // go.
  file.reset();
  return env->Remove(SegmentPath(dir, n));
}

base::Error Journal::RemoveSegment(uint64_t n) {
  return DeleteSegment(options_.env, options_.dir, n, Drop(n));
}

base::Error Journal::Close() {
  // A segment's file is closed by the destructor of its last holder: a
  // reader pins it under the owner's lock and reads without it, so only
  // the release of the last reference orders its reads before the close.
  // Asking whether others still hold it (use_count) would not: that read
  // is unordered, and a close it lets through races with the reader's
  // pread on the descriptor. The close of a segment reports nothing worth
  // having: every byte acknowledged was fdatasynced before.
  files_.clear();
  return {};
}

std::shared_ptr<base::File> Journal::Pin(uint64_t n) const {
  auto it = files_.find(n);
  return it == files_.end() ? nullptr : it->second;
}

bool Journal::NeedsRotation(int64_t bytes) const {
  return active_ == 0 || !Fits(written_, bytes);
}

base::Result<Journal::Placement> Journal::Place(int64_t bytes) {
  if (NeedsRotation(bytes)) QV_RETURN_IF_ERROR(Rotate());
  return Placement{files_.at(active_), active_, written_};
}

bool Journal::Fits(int64_t end, int64_t bytes) const {
  return end == 0 || end + bytes <= options_.segment_bytes;
}

void Journal::Advance(int64_t end, uint64_t sequence) {
  tail_ = end;
  if (written_ < end) written_ = end;
  sequence_ = sequence;
}

base::Error Journal::Append(std::span<const std::string_view> payloads,
                            Transaction& tx) {
  QV_ASSIGN_OR_RETURN(const size_t size,
                      EncodeRecord(aead_, sequence_ + 1, payloads, tx,
                                   options_.limits, &frame_));
  QV_ASSIGN_OR_RETURN(Placement place, Place(static_cast<int64_t>(size)));
  const std::string_view frame[] = {std::string_view(frame_.data(), size)};
  QV_RETURN_IF_ERROR(place.file->WriteV(place.offset, frame));
  // Durable before anything changes in memory.
  QV_RETURN_IF_ERROR(place.file->DataSync());
  for (Entry& e : tx.entries) {
    if (!e.embedded) continue;
    e.ref.segment = place.segment;
    e.ref.offset += place.offset;
  }
  Advance(place.offset + static_cast<int64_t>(size), sequence_ + 1);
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
    tail_ = written_ = *valid;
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
      bool zeros = false;
      if (last && base::Is(record.error(), ErrHeaderCheck)) {
        QV_ASSIGN_OR_RETURN(zeros, AllZero(source, p));
      }
      if (!zeros && !base::Is(record.error(), ErrRecordTruncated)) {
        return record.error();
      }
      // A torn frame: only the last segment may end in one.
      if (!last) return ErrSealedTruncated;
      QV_RETURN_IF_ERROR(file.Truncate(p));
      QV_RETURN_IF_ERROR(file.Sync());
      if (zeros) {
        // The file grew before the bytes reached it: a power cut in the
        // middle of a write.
        log_.Warn(
            "journal tail of zero bytes cut",
            {{"segment", SegmentPath(n)}, {"offset", p}, {"bytes", size - p}});
      }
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

base::Error Journal::ReadPayload(base::File& file, const Entry& entry,
                                 const Aead& aead, std::string* out) {
  return ReadPayload(file, entry.ref, entry.item.id, entry.item.flow_id, aead,
                     out);
}

base::Error Journal::ReadPayload(base::File& file, const PayloadRef& ref,
                                 int64_t item_id, std::string_view flow_id,
                                 const Aead& aead, std::string* out) {
  base::Error err = [&]() -> base::Error {
    if (ref.length < 0) return ErrCorruptBlob;
    const auto length = static_cast<size_t>(ref.length);
    // The nonce apart, and the ciphertext with its tag straight into the
    // caller's buffer, opened there in place: no copy, and no fill unless
    // the buffer grows.
    char nonce[kNonceBytes];
    const size_t head = std::min(length, kNonceBytes);
    QV_RETURN_IF_ERROR(ReadFull(file, ref.offset, nonce, head));
    out->resize(length - head);
    QV_RETURN_IF_ERROR(ReadFull(file, ref.offset + static_cast<int64_t>(head),
                                out->data(), out->size()));
    if (length < kSealOverhead) return ErrCorruptBlob;
    const size_t n = length - kSealOverhead;
    base::Error opened = aead.OpenParts(nonce, out->data(), n, out->data() + n,
                                        PayloadAdditional(item_id, flow_id));
    if (!opened.ok()) return WrapPrefix("队列载荷校验失败：", opened);
    if (static_cast<int64_t>(n) != ref.size) return ErrPayloadSize;
    out->resize(n);
    return {};
  }();
  if (!err.ok()) out->clear();
  return err;
}

base::Result<std::string> Journal::ReadPayload(const Entry& entry) const {
  auto it = files_.find(entry.ref.segment);
  if (it == files_.end()) return ErrPayloadFile;
  std::string out;
  QV_RETURN_IF_ERROR(ReadPayload(*it->second, entry, aead_, &out));
  return out;
}

base::Error Journal::Check() const {
  auto it = files_.find(active_);
  if (active_ == 0 || it == files_.end()) return ErrActiveMissing;
  QV_ASSIGN_OR_RETURN(const int64_t size, it->second->Size());
  if (size != tail_) return ErrActiveBoundary;
  return {};
}

}  // namespace quorvane::store
