// The on-disk side of the store: the data directory, the key, the sealed
// record format, appending, recovery and payload reads.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "src/base/crc32c.h"
#include "src/store/store.h"

namespace quorvane::store {
namespace {

constexpr base::ErrorSentinel ErrQueueLimit{"全局队列容量必须大于零"};
constexpr base::ErrorSentinel ErrKeyMissing{
    "持久数据已存在但 master.key 缺失，请恢复原密钥"};
constexpr base::ErrorSentinel ErrKeySize{"master.key 必须为 32 字节"};
constexpr base::ErrorSentinel ErrFormat{"不支持的原生存储版本"};
constexpr base::ErrorSentinel ErrSegmentName{"原生日志文件名无效"};
constexpr base::ErrorSentinel ErrSealedTruncated{"已封存日志被截断"};
constexpr base::ErrorSentinel ErrHeaderCheck{"日志头校验失败"};
constexpr base::ErrorSentinel ErrHeaderFields{"日志头长度或序号无效"};
constexpr base::ErrorSentinel ErrMetadataLength{"日志元数据长度无效"};
constexpr base::ErrorSentinel ErrPayloadLength{"日志载荷长度无效"};
constexpr base::ErrorSentinel ErrBoundary{"日志事务边界无效"};
constexpr base::ErrorSentinel ErrTrailer{"日志内容校验失败"};
constexpr base::ErrorSentinel ErrSequenceGap{"日志事务序号不连续"};
constexpr base::ErrorSentinel ErrRefSegment{"检查点引用的载荷文件缺失"};
constexpr base::ErrorSentinel ErrRefBounds{"检查点载荷引用越界"};
constexpr base::ErrorSentinel ErrPayloadMismatch{"持久事务载荷不匹配"};
constexpr base::ErrorSentinel ErrPayloadTooLarge{"单个队列载荷超过 1GiB"};
constexpr base::ErrorSentinel ErrMetadataTooLarge{"持久事务元数据超过 64MiB"};
constexpr base::ErrorSentinel ErrPayloadFile{"载荷文件缺失"};
constexpr base::ErrorSentinel ErrPayloadSize{"队列载荷长度错误"};

constexpr int64_t kMaxRecordLength = int64_t{1} << 62;
constexpr size_t kSkipBuffer = 32 << 10;

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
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

// `lockDirectory`: the open lock file holding the exclusive lock.
base::Result<std::unique_ptr<base::File>> LockDirectory(base::Env* env,
                                                  const std::string& dir) {
  QV_ASSIGN_OR_RETURN(
      auto file, env->OpenFile(base::JoinPath(dir, "store.lock"),
                               base::kOpenRead | base::kOpenWrite | base::kOpenCreate, 0600));
  if (base::Error err = file->TryLock(); !err.ok()) {
    (void)file->Close();
    return WrapPrefix("数据目录已被其他进程使用：", err);
  }
  return file;
}

}  // namespace

std::string PayloadAdditional(int64_t item_id, std::string_view flow_id) {
  std::string aad(kPayloadMagic);
  aad.resize(12);
  PutU64(aad.data() + 4, static_cast<uint64_t>(item_id));
  aad.append(flow_id);
  return aad;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir,
                                                 int64_t max_bytes,
                                                 Options options) {
  if (max_bytes < 1) return ErrQueueLimit;
  base::Env* env = options.env != nullptr ? options.env : base::Env::Default();
  QV_RETURN_IF_ERROR(env->MkdirAll(dir, 0700));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<base::File> lock_file, LockDirectory(env, dir));
  // Every failure from here on must release the lock.
  auto fail = [&](base::Error err) -> base::Error {
    (void)lock_file->Close();
    return err;
  };

  const std::string key_path = base::JoinPath(dir, "master.key");
  std::string key;
  if (auto read = env->ReadFile(key_path); read.ok()) {
    key = std::move(read).value();
  } else if (base::Is(read.error(), base::ErrNotExist)) {
    auto native_exists = env->Exists(base::JoinPath(dir, "native"));
    if (!native_exists.ok()) return fail(native_exists.error());
    if (*native_exists) return fail(ErrKeyMissing);
    auto fresh = RandomBytes(kKeyBytes);
    if (!fresh.ok()) return fail(fresh.error());
    if (base::Error err = base::AtomicFile(env, key_path, *fresh); !err.ok()) {
      return fail(err);
    }
    key = std::move(fresh).value();
  } else {
    return fail(read.error());
  }
  if (key.size() != kKeyBytes) return fail(ErrKeySize);

  options.env = env;
  std::unique_ptr<Store> store(new Store(
      options, max_bytes, base::JoinPath(dir, "native"), key, std::move(lock_file)));
  if (base::Error err = store->Load(dir); !err.ok()) {
    (void)store->CloseFiles();
    (void)store->lock_file_->Close();
    store->lock_file_.reset();
    store->closed_ = true;
    return err;
  }
  store->delivery_writer_ =
      std::thread([s = store.get()] { s->ConfirmDeliveries(); });
  return store;
}

std::string Store::SegmentPath(uint64_t n) const {
  return base::JoinPath(dir_, fmt::format("{:020d}.wal", n));
}

base::Result<std::string> Store::Seal(std::string_view plain) const {
  return aead_.Encrypt(plain, {});
}

base::Result<std::string> Store::Unseal(std::string_view blob) const {
  return aead_.Decrypt(blob, {});
}

base::Error Store::Rotate() {
  uint64_t n = active_ + 1;
  QV_ASSIGN_OR_RETURN(
      auto file,
      env_->OpenFile(SegmentPath(n),
                     base::kOpenRead | base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive,
                     0600));
  if (base::Error err = env_->SyncDir(dir_); !err.ok()) {
    (void)file->Close();
    return err;
  }
  files_[n] = std::move(file);
  active_ = n;
  tail_ = 0;
  return {};
}

base::Error Store::CloseFiles() {
  base::Error joined;
  for (auto& [n, file] : files_) {
    base::Error err = file->Close();
    if (!err.ok()) joined = base::JoinErrors({joined, err});
  }
  files_.clear();
  return joined;
}

base::Error Store::Append(std::span<const std::string_view> payloads,
                          Transaction& tx) {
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
    if (e.ref.length > options_.max_sealed_payload_bytes) {
      return ErrPayloadTooLarge;
    }
  }
  if (next != payloads.size()) return ErrPayloadMismatch;

  // 2. The metadata, before the payload places are known: embedded entries
  // are written with segment 0 and offset 0.
  for (Entry& e : tx.entries) {
    if (e.embedded) e.ref.segment = 0, e.ref.offset = 0;
  }
  QV_ASSIGN_OR_RETURN(std::string json, EncodeTransaction(tx));
  if (static_cast<int64_t>(json.size()) > options_.max_metadata_bytes) {
    return ErrMetadataTooLarge;
  }

  // 3. The record length after the header, trailer included.
  int64_t length = static_cast<int64_t>(json.size() + kSealOverhead) + 8;
  for (const Entry& e : tx.entries) {
    if (e.embedded) length += e.ref.length + 4;
  }

  // 4. Records are never split; a new segment when this one would overflow.
  if (active_ == 0 ||
      (tail_ > 0 && tail_ + static_cast<int64_t>(kRecordHeaderBytes) + length >
                        options_.segment_bytes)) {
    QV_RETURN_IF_ERROR(Rotate());
  }
  base::File& file = *files_.at(active_);

  // 5. Header and sealed metadata.
  char header[kRecordHeaderBytes];
  std::memcpy(header, kRecordMagic.data(), 4);
  PutU64(header + 4, static_cast<uint64_t>(length));
  PutU64(header + 12, sequence_ + 1);
  PutU32(header + 20, base::crc32c::Value(header, 20));
  const std::string_view aad(header, 20);
  QV_ASSIGN_OR_RETURN(std::string sealed_meta, aead_.Encrypt(json, aad));

  // 6. Each piece as its own write; the trailer check runs over the header's
  // first 20 bytes and everything after the header.
  int64_t pos = tail_;
  uint32_t crc = base::crc32c::Value(header, 20);
  auto write = [&](std::string_view bytes, bool in_crc) -> base::Error {
    QV_RETURN_IF_ERROR(file.WriteAt(pos, bytes));
    pos += static_cast<int64_t>(bytes.size());
    if (in_crc) crc = base::crc32c::Extend(crc, bytes);
    return {};
  };
  QV_RETURN_IF_ERROR(write({header, sizeof header}, false));
  char u32[4];
  PutU32(u32, static_cast<uint32_t>(sealed_meta.size()));
  QV_RETURN_IF_ERROR(write({u32, 4}, true));
  QV_RETURN_IF_ERROR(write(sealed_meta, true));
  next = 0;
  std::string sealed;
  for (Entry& e : tx.entries) {
    if (!e.embedded) continue;
    std::string_view plain = payloads[next++];
    PutU32(u32, static_cast<uint32_t>(e.ref.length));
    QV_RETURN_IF_ERROR(write({u32, 4}, true));
    sealed.resize(static_cast<size_t>(e.ref.length));
    QV_RETURN_IF_ERROR(aead_.EncryptTo(
        plain, PayloadAdditional(e.item.id, e.item.flow_id), sealed.data()));
    e.ref.segment = active_;
    e.ref.offset = pos;
    QV_RETURN_IF_ERROR(write(sealed, true));
  }
  PutU32(u32, crc);
  QV_RETURN_IF_ERROR(write({u32, 4}, false));

  // 7. Durable before anything changes in memory.
  QV_RETURN_IF_ERROR(file.Sync());

  // 8.
  tail_ = pos;
  ++sequence_;
  Apply(std::move(tx));
  return {};
}

base::Error Store::Load(const std::string& data_dir) {
  // 1.
  QV_RETURN_IF_ERROR(env_->MkdirAll(dir_, 0700));
  QV_RETURN_IF_ERROR(env_->SyncDir(data_dir));

  // 2. The checkpoint, when there is one.
  if (auto blob = env_->ReadFile(base::JoinPath(dir_, "checkpoint")); blob.ok()) {
    auto plain = Unseal(*blob);
    if (!plain.ok()) return WrapPrefix("检查点校验失败：", plain.error());
    auto snapshot = DecodeSnapshot(*plain);
    if (!snapshot.ok()) return WrapPrefix("检查点校验失败：", snapshot.error());
    if (snapshot->format != 1) return ErrFormat;
    Apply(std::move(snapshot->state));
    sequence_ = checkpoint_sequence_ = snapshot->sequence;
  } else if (!base::Is(blob.error(), base::ErrNotExist)) {
    return blob.error();
  }

  // 3. Segment names.
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names, env_->ListDir(dir_));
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

  // 4. Verify and replay every segment in order.
  for (size_t i = 0; i < numbers.size(); ++i) {
    uint64_t n = numbers[i];
    QV_ASSIGN_OR_RETURN(
        auto file, env_->OpenFile(SegmentPath(n), base::kOpenRead | base::kOpenWrite, 0));
    files_[n] = std::move(file);
    auto valid = RecoverFile(n, i + 1 == numbers.size());
    if (!valid.ok()) {
      return WrapPrefix(fmt::format("日志 {} 校验失败：", n), valid.error());
    }
    active_ = n;
    tail_ = *valid;
  }

  // 5. Every payload an entry names must lie inside its segment.
  for (const auto& [id, entry] : items_) {
    auto it = files_.find(entry->ref.segment);
    if (it == files_.end()) return ErrRefSegment;
    QV_ASSIGN_OR_RETURN(int64_t size, it->second->Size());
    const PayloadRef& ref = entry->ref;
    if (ref.offset < static_cast<int64_t>(kRecordHeaderBytes) ||
        ref.length < static_cast<int64_t>(kSealOverhead) || ref.offset > size ||
        ref.length > size - ref.offset) {
      return ErrRefBounds;
    }
  }

  // 6.
  if (files_.empty()) QV_RETURN_IF_ERROR(Rotate());
  return {};
}

base::Result<int64_t> Store::RecoverFile(uint64_t n, bool last) {
  base::File& file = *files_.at(n);
  QV_ASSIGN_OR_RETURN(const int64_t size, file.Size());
  constexpr auto kHeader = static_cast<int64_t>(kRecordHeaderBytes);

  auto cut = [&](int64_t p) -> base::Result<int64_t> {
    if (!last) return ErrSealedTruncated;
    QV_RETURN_IF_ERROR(file.Truncate(p));
    QV_RETURN_IF_ERROR(file.Sync());
    return p;
  };

  std::string skip(kSkipBuffer, '\0');
  int64_t p = 0;
  for (;;) {
    if (p >= size) return p;
    if (size - p < kHeader) return cut(p);
    char header[kRecordHeaderBytes];
    QV_RETURN_IF_ERROR(ReadFull(file, p, header, sizeof header));
    const uint32_t header_crc = base::crc32c::Value(header, 20);
    if (std::memcmp(header, kRecordMagic.data(), 4) != 0 ||
        GetU32(header + 20) != header_crc) {
      return ErrHeaderCheck;
    }
    const uint64_t raw_length = GetU64(header + 4);
    const uint64_t seq = GetU64(header + 12);
    if (raw_length < 8 ||
        raw_length > static_cast<uint64_t>(kMaxRecordLength) || seq == 0) {
      return ErrHeaderFields;
    }
    const auto length = static_cast<int64_t>(raw_length);
    if (length > size - p - kHeader) return cut(p);

    // The record body as one stream ending where the trailer begins.
    const int64_t body_end = p + kHeader + length - 4;
    int64_t pos = p + kHeader;
    uint32_t crc = header_crc;
    auto read = [&](char* buf, size_t want) -> base::Error {
      if (static_cast<int64_t>(want) > body_end - pos) return ErrBoundary;
      QV_RETURN_IF_ERROR(ReadFull(file, pos, buf, want));
      pos += static_cast<int64_t>(want);
      crc = base::crc32c::Extend(crc, buf, want);
      return {};
    };

    char u32[4];
    QV_RETURN_IF_ERROR(read(u32, 4));
    const uint32_t meta_len = GetU32(u32);
    if (static_cast<int64_t>(meta_len) >
            options_.max_metadata_bytes + static_cast<int64_t>(kSealOverhead) ||
        static_cast<int64_t>(meta_len) > length - 8) {
      return ErrMetadataLength;
    }
    std::string meta(meta_len, '\0');
    QV_RETURN_IF_ERROR(read(meta.data(), meta.size()));
    QV_ASSIGN_OR_RETURN(std::string json,
                        aead_.Decrypt(meta, std::string_view(header, 20)));
    QV_ASSIGN_OR_RETURN(Transaction tx, DecodeTransaction(json));

    for (Entry& e : tx.entries) {
      if (!e.embedded) continue;
      QV_RETURN_IF_ERROR(read(u32, 4));
      const int64_t sealed_len = GetU32(u32);
      // Compared without computing size + 28, which would overflow for a
      // size near the top of int64.
      if (sealed_len < static_cast<int64_t>(kSealOverhead) ||
          e.ref.size != sealed_len - static_cast<int64_t>(kSealOverhead) ||
          sealed_len > options_.max_sealed_payload_bytes) {
        return ErrPayloadLength;
      }
      e.ref.segment = n;
      e.ref.offset = pos;
      e.ref.length = sealed_len;
      // Payloads are authenticated when read; here only the trailer check
      // covers them.
      for (int64_t left = sealed_len; left > 0;) {
        size_t piece = static_cast<size_t>(
            std::min<int64_t>(left, static_cast<int64_t>(skip.size())));
        QV_RETURN_IF_ERROR(read(skip.data(), piece));
        left -= static_cast<int64_t>(piece);
      }
    }
    if (pos != body_end) return ErrBoundary;
    QV_RETURN_IF_ERROR(ReadFull(file, pos, u32, 4));
    if (GetU32(u32) != crc) return ErrTrailer;

    if (seq > checkpoint_sequence_) {
      if (seq != sequence_ + 1) return ErrSequenceGap;
      Apply(std::move(tx));
      sequence_ = seq;
    }
    p += kHeader + length;
  }
}

base::Result<std::string> Store::ReadPayload(const Entry& entry) const {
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

}  // namespace quorvane::store
