// The store's own part: opening the directory, the commit path, applying a
// transaction to the parts, the acknowledgement writer task and Close.

#include "src/store/store.h"

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <mutex>
#include <set>

#include "src/base/clock.h"
#include "src/base/env.h"
#include "src/store/aead.h"
#include "src/store/audit_ring.h"
#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/journal.h"
#include "src/store/pending.h"
#include "src/store/seal.h"
#include "src/store/transaction.h"

namespace quorvane::store {
namespace {

constexpr base::ErrorSentinel ErrQueueLimit{"全局队列容量必须大于零"};
constexpr base::ErrorSentinel ErrKeyMissing{
    "持久数据已存在但 master.key 缺失，请恢复原密钥"};
constexpr base::ErrorSentinel ErrKeySize{"master.key 必须为 32 字节"};
constexpr base::ErrorSentinel ErrFormat{"不支持的原生存储版本"};
constexpr base::ErrorSentinel ErrRefSegment{"检查点引用的载荷文件缺失"};
constexpr base::ErrorSentinel ErrRefBounds{"检查点载荷引用越界"};

// `lockDirectory`: the open lock file holding the exclusive lock.
base::Result<std::unique_ptr<base::File>> LockDirectory(
    base::Env* env, const std::string& dir) {
  QV_ASSIGN_OR_RETURN(
      auto file,
      env->OpenFile(base::JoinPath(dir, "store.lock"),
                    base::kOpenRead | base::kOpenWrite | base::kOpenCreate,
                    0600));
  if (base::Error err = file->TryLock(); !err.ok()) {
    (void)file->Close();
    return WrapPrefix("数据目录已被其他进程使用：", err);
  }
  return file;
}

Journal::Options JournalOptions(const Options& options, std::string dir) {
  Journal::Options out;
  out.env = options.env;
  out.logger = options.logger;
  out.dir = std::move(dir);
  out.segment_bytes = options.segment_bytes;
  out.limits.max_metadata_bytes = options.max_metadata_bytes;
  out.limits.max_sealed_payload_bytes = options.max_sealed_payload_bytes;
  return out;
}

// Every durable operation allocates and frees a buffer of its payload's
// size (the batch's JSON, a compaction step's payloads). With glibc's
// defaults, freeing one that tops the heap hands the memory back to the
// kernel (brk, or munmap past the mmap threshold) and the next operation
// faults it in again: measured at 44% of a 64 KiB enqueue. Buffers of the
// store itself are reused per thread; these settings keep the rest in the
// heap. They are process-wide, set once by the first Open: free memory at
// the top of the heap is kept up to 128 MiB, and only blocks of 32 MiB and
// more are mapped on their own.
void KeepHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
  });
}

}  // namespace

Store::Store(Options options, int64_t max_bytes, std::string native_dir,
             std::string key, std::unique_ptr<base::File> lock_file)
    : options_(options),
      env_(options.env),
      max_bytes_(max_bytes),
      dir_(std::move(native_dir)),
      aead_(std::make_unique<Aead>(key)),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      lock_file_(std::move(lock_file)),
      journal_(
          std::make_unique<Journal>(JournalOptions(options_, dir_), *aead_)),
      index_(std::make_unique<QueueIndex>(clock_)),
      config_(std::make_unique<ConfigState>(*aead_)),
      audits_(std::make_unique<AuditRing>()),
      pending_(std::make_unique<PendingState>()) {}

// A closed store (or one whose Open failed) returns at once.
Store::~Store() { (void)Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir,
                                                 int64_t max_bytes,
                                                 Options options) {
  if (max_bytes < 1) return ErrQueueLimit;
  KeepHeap();
  base::Env* env = options.env != nullptr ? options.env : base::Env::Default();
  QV_RETURN_IF_ERROR(env->MkdirAll(dir, 0700));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<base::File> lock_file,
                      LockDirectory(env, dir));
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
  std::unique_ptr<Store> store(new Store(options, max_bytes,
                                         base::JoinPath(dir, "native"), key,
                                         std::move(lock_file)));
  {
    base::MutexLock lock(&store->mu_);
    if (base::Error err = store->Load(dir); !err.ok()) {
      (void)store->journal_->Close();
      (void)store->lock_file_->Close();
      store->lock_file_.reset();
      store->closed_ = true;
      return err;
    }
    store->next_sequence_ = store->journal_->sequence();
  }
  store->delivery_writer_ =
      std::thread([s = store.get()] { s->ConfirmDeliveries(); });
  store->maintenance_thread_ =
      std::thread([s = store.get()] { s->MaintenanceLoop(); });
  return store;
}

base::Error Store::Load(const std::string& data_dir) {
  // 1.
  QV_RETURN_IF_ERROR(env_->MkdirAll(dir_, 0700));
  QV_RETURN_IF_ERROR(env_->SyncDir(data_dir));

  // 2. The checkpoint, when there is one.
  if (auto blob = env_->ReadFile(base::JoinPath(dir_, "checkpoint"));
      blob.ok()) {
    auto plain = Unseal(*aead_, *blob);
    if (!plain.ok()) return WrapPrefix("检查点校验失败：", plain.error());
    auto snapshot = DecodeSnapshot(*plain);
    if (!snapshot.ok()) return WrapPrefix("检查点校验失败：", snapshot.error());
    if (snapshot->format != 1) return ErrFormat;
    Apply(std::move(snapshot->state));
    journal_->set_sequence(snapshot->sequence);
    checkpoint_sequence_ = snapshot->sequence;
  } else if (!base::Is(blob.error(), base::ErrNotExist)) {
    return blob.error();
  }

  // 3, 4. Verify and replay every segment in order.
  QV_RETURN_IF_ERROR(journal_->Recover([this](Transaction&& tx) {
    // Open holds mu_ around Load; the analysis cannot see through the
    // callback.
    mu_.AssertHeld();
    Apply(std::move(tx));
  }));

  // 5. Every payload an entry names must lie inside its segment.
  for (const auto& [id, entry] : index_->entries()) {
    const PayloadRef& ref = entry->ref;
    if (!journal_->HasSegment(ref.segment)) return ErrRefSegment;
    QV_ASSIGN_OR_RETURN(int64_t size, journal_->SegmentSize(ref.segment));
    if (ref.offset < static_cast<int64_t>(kRecordHeaderBytes) ||
        ref.length < static_cast<int64_t>(kSealOverhead) || ref.offset > size ||
        ref.length > size - ref.offset) {
      return ErrRefBounds;
    }
  }

  // 6.
  if (journal_->Segments().empty()) QV_RETURN_IF_ERROR(journal_->Rotate());
  return {};
}

int64_t Store::NowMs() const { return base::UnixMillis(clock_.WallNow()); }

void Store::ConfirmDeliveries() {
  constexpr size_t kGroup = 64;
  while (std::optional<std::unique_ptr<DeliveryRequest>> first =
             deliveries_ready_.Pop()) {
    // The writer owns the requests; their callers keep only the futures.
    std::vector<std::unique_ptr<DeliveryRequest>> group;
    group.push_back(std::move(*first));
    std::vector<DeliveryRequest*> kept;
    base::Error result;
    {
      base::MutexLock lock(&mu_);
      WaitForTurnLocked();
      while (group.size() < kGroup) {
        std::optional<std::unique_ptr<DeliveryRequest>> more =
            deliveries_ready_.TryPop();
        if (!more) break;
        group.push_back(std::move(*more));
      }
      std::set<int64_t> seen;
      for (const std::unique_ptr<DeliveryRequest>& r : group) {
        if (FindEntry(r->id) == nullptr) {
          acking_.erase(r->id);
          r->done.set_value(ErrNotFound);
        } else if (!seen.insert(r->id).second) {
          // The first request for the item decides whether it stays hidden.
          r->done.set_value(ErrNotFound);
        } else {
          kept.push_back(r.get());
        }
      }
      // Requests SentLocked fails alone leave `kept`; a failed commit fails
      // all of it.
      result = SentLocked(kept);
      // A committed item is gone. A failed one stays hidden from the lane's
      // reading on until its caller decides (Retry): otherwise a pass still
      // running would take it again before the failure is settled.
      if (result.ok()) {
        for (DeliveryRequest* r : kept) acking_.erase(r->id);
      }
    }
    for (DeliveryRequest* r : kept) r->done.set_value(result);
  }
}

base::Error Store::Close() {
  // Every acknowledgement in progress gets its answer first; later ones wait
  // and then see the closed store.
  base::WriterLock delivery_lock(&delivery_mu_);
  {
    base::MutexLock lock(&mu_);
    if (closed_) return {};
    maintenance_stop_ = true;
    maintenance_cv_.SignalAll();
  }
  // A maintenance run in progress ends first.
  if (maintenance_thread_.joinable()) maintenance_thread_.join();
  deliveries_ready_.Close();
  if (delivery_writer_.joinable()) delivery_writer_.join();

  base::MutexLock lock(&mu_);
  // Records queued by operations in flight are written (or fail) first.
  ExclusiveScope exclusive(this);
  closed_ = true;

  base::Error repaired;
  if (err_.ok() && !repair_.ok()) {
    WaitForGroupLocked();  // a health check may be cutting it already
    if (!repair_.ok()) repaired = RepairLocked();
  }
  base::Error first = err_.ok() ? CheckpointLocked() : err_;
  base::Error second = journal_->Close();
  base::Error third;
  if (lock_file_) {
    third = lock_file_->Close();
    lock_file_.reset();
  }
  return base::JoinErrors({repaired, first, second, third});
}

}  // namespace quorvane::store
