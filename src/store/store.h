#pragma once

// The durable store of one data directory.
//
// Layout of the directory given to `Open`:
//   store.lock   empty; holds the exclusive advisory lock (flock)
//   master.key   32 random bytes, the AES-256-GCM key
//   native/      the journal: segments "%020d.wal" and the "checkpoint"
//
// The store owns its parts and their lock: the journal (journal.h) with
// its record frames (record.h), the queue index (index.h), the
// configuration state (config_state.h), the audit ring (audit_ring.h) and
// the pending view of records being written (pending.h). Every change goes
// one way: an operation builds one `Transaction` with `mu_` held,
// `CommitLocked` queues it as one sealed, checksummed record, written and
// fdatasynced in a group with the records of concurrent callers, and only
// then `Apply` hands it to the parts and the caller is answered. A write
// that fails for want of descriptors or space fails the queued records and
// the next commit tries again; any other failed write becomes the sticky
// error that every later operation returns until the process restarts.
//
// Its users hold it through its facets (facets.h): configuration, queue,
// audit log and counters, all over the same lock and journal. Only the
// owner, which opens and closes it, holds the `Store` itself.
//
// Thread-safety: every public method is safe to call from any thread. Lock
// order: `delivery_mu_` before `mu_`, never the reverse.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "src/base/channel.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/base/thread_annotations.h"
#include "src/model/model.h"
#include "src/store/audit.h"
#include "src/store/errors.h"
#include "src/store/facets.h"
#include "src/store/queue.h"

namespace quorvane::base {
class Clock;
class Env;
class File;
class Logger;
}  // namespace quorvane::base

namespace quorvane::store {

// Tunables of one store. The defaults are the production values; tests lower
// them to reach each limit with small data.
struct Options {
  // File environment; nullptr means Env::Default(). Must outlive the store.
  base::Env* env = nullptr;
  // A record goes to a new segment when it would carry the active one past
  // this size (unless the active one is still empty).
  int64_t segment_bytes = int64_t{64} << 20;
  // Largest transaction JSON before sealing.
  int64_t max_metadata_bytes = int64_t{1} << 26;
  // Largest sealed queue payload (plaintext + 28).
  int64_t max_sealed_payload_bytes = int64_t{1} << 30;
  // Records written since the last checkpoint that start maintenance.
  uint64_t maintenance_records = 1024;
  // Source of "now" for due times and time stamps; nullptr means
  // base::SystemClock(). Must outlive the store.
  const base::Clock* clock = nullptr;
  // Where the store reports what it repaired at start; nullptr means
  // base::DefaultLogger(). Must outlive the store.
  const base::Logger* logger = nullptr;
};

// Records written since the last checkpoint that start maintenance.
inline constexpr uint64_t kMaintenanceInterval = 1024;

class Aead;
class AuditRing;
class ConfigState;
class Journal;
class PendingState;
class QueueIndex;
struct Entry;
struct Transaction;

class Store final : public Configuration,
                    public Queue,
                    public AuditLog,
                    public Counters {
 public:
  // Opens (creating when absent) the data directory `dir`, takes its lock,
  // loads or creates the key and replays the checkpoint and the journal.
  // `max_bytes` is the global logical queue limit. The owner must call
  // `Close` to release the directory.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir,
                                                   int64_t max_bytes,
                                                   Options options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the store when the owner did not (the result is lost).
  ~Store();

  // Waits for acknowledgements in flight and maintenance, cuts away what a
  // failed write left after the synced end, writes a final checkpoint
  // unless the store has a sticky error, closes the segments (a segment a
  // read in flight holds is closed when that read ends) and releases the
  // directory lock. A second call does nothing and succeeds.
  base::Error Close() QV_EXCLUDES(delivery_mu_, mu_);

  // The facets' operations; their contracts are in facets.h.

  base::Error Check() override QV_EXCLUDES(mu_);

  // --- Configuration (config.cc, metadata.cc) ---

  base::Result<std::string> Setting(std::string_view key) override
      QV_EXCLUDES(mu_);
  base::Error SetSetting(std::string_view key, std::string_view value) override
      QV_EXCLUDES(mu_);
  base::Error SaveDestination(const model::Destination& destination) override
      QV_EXCLUDES(mu_);
  base::Result<model::Destination> Destination(std::string_view id) override
      QV_EXCLUDES(mu_);
  base::Result<std::vector<model::Destination>> Destinations() override
      QV_EXCLUDES(mu_);
  base::Error DeleteDestination(std::string_view id) override QV_EXCLUDES(mu_);
  base::Error SaveDraft(const model::Flow& flow) override QV_EXCLUDES(mu_);
  base::Result<model::Flow> Flow(std::string_view id) override QV_EXCLUDES(mu_);
  base::Result<std::vector<model::Flow>> Flows() override QV_EXCLUDES(mu_);
  base::Result<std::vector<FlowHead>> FlowHeads() override QV_EXCLUDES(mu_);
  base::Result<int64_t> Publish(const model::Flow& flow,
                                const model::Destination& main) override
      QV_EXCLUDES(mu_);
  base::Error Install(int64_t id, const model::Version& version,
                      bool enabled) override QV_EXCLUDES(mu_);
  // Both Configuration's and Queue's.
  base::Result<model::Version> Version(int64_t id) override QV_EXCLUDES(mu_);
  base::Error Enable(std::string_view flow_id, bool enabled) override
      QV_EXCLUDES(mu_);
  base::Error DeleteFlow(std::string_view flow_id) override QV_EXCLUDES(mu_);

  // --- Queue (queue.cc, delivery.cc, counters.cc) ---

  base::WakeSignal& QueueReady() override { return wake_; }
  void NotifyQueue() override { wake_.Notify(); }
  int64_t MaxBytes() const override { return max_bytes_; }
  base::Result<std::vector<Work>> QueueWork() override QV_EXCLUDES(mu_);
  base::Error NextOutput(const Work& work, model::Item* item) override
      QV_EXCLUDES(mu_);
  base::Error NextOutputAfter(const Work& work, int64_t after_id,
                              model::Item* item) override QV_EXCLUDES(mu_);
  base::Error Next(std::string_view flow_id, model::Item* item) override
      QV_EXCLUDES(mu_);
  base::Result<std::vector<std::string>> QueueFlows() override QV_EXCLUDES(mu_);
  base::Error EnqueueGuard(const base::Context& ctx, std::string_view flow_id,
                           int64_t version_id, int64_t queue_bytes,
                           const model::Batch& batch,
                           const std::function<base::Error()>& guard) override
      QV_EXCLUDES(mu_);
  base::Error Enqueue(const base::Context& ctx, std::string_view flow_id,
                      int64_t version_id, int64_t queue_bytes,
                      const model::Batch& batch) override QV_EXCLUDES(mu_);
  base::Error EnqueueMany(const base::Context& ctx, std::string_view flow_id,
                          int64_t version_id, int64_t queue_bytes,
                          std::span<const model::Batch> batches,
                          const std::function<base::Error()>& guard) override
      QV_EXCLUDES(mu_);
  base::Error Transform(const model::Item& input,
                        const std::vector<TransformOutput>& outputs,
                        int64_t dropped) override QV_EXCLUDES(mu_);
  std::vector<base::Error> TransformMany(
      std::span<const TransformInput> inputs) override QV_EXCLUDES(mu_);
  base::Error Retry(const model::Item& item, std::string_view message,
                    std::chrono::milliseconds delay, bool permanent) override
      QV_EXCLUDES(mu_);
  base::Error RecordDropped(std::string_view flow_id, int64_t count,
                            std::string_view message) override QV_EXCLUDES(mu_);
  base::Error Sent(const model::Item& item, int64_t count,
                   std::string_view destination_id) override
      QV_EXCLUDES(delivery_mu_, mu_);
  std::future<base::Error> SentAsync(const model::Item& item, int64_t count,
                                     std::string_view destination_id) override
      QV_EXCLUDES(delivery_mu_, mu_);
  base::Result<std::string> Checkpoint(std::string_view flow_id,
                                       std::string_view key) override
      QV_EXCLUDES(mu_);
  base::Error SetCheckpoint(std::string_view flow_id, std::string_view key,
                            std::string_view value) override QV_EXCLUDES(mu_);
  base::Result<std::vector<model::Item>> Failures() override QV_EXCLUDES(mu_);
  base::Result<std::vector<model::Item>> FailureMetadata() override
      QV_EXCLUDES(mu_);
  base::Result<model::Item> FailureItem(int64_t id) override QV_EXCLUDES(mu_);
  base::Error Replay(int64_t id) override QV_EXCLUDES(mu_);
  base::Error ReplayCommand(int64_t id, std::string_view command_key) override
      QV_EXCLUDES(mu_);
  base::Error DeleteFailure(int64_t id) override QV_EXCLUDES(mu_);
  base::Error DeleteFailureCommand(int64_t id,
                                   std::string_view command_key) override
      QV_EXCLUDES(mu_);

  // --- AuditLog (audit.cc) ---

  base::Result<AuditRecord> StartAudit(AuditRecord record) override
      QV_EXCLUDES(mu_);
  base::Error FinishAudit(const AuditRecord& record) override QV_EXCLUDES(mu_);
  base::Error AuditRecords(const AuditQuery& query, AuditPage* page) override
      QV_EXCLUDES(mu_);

  // --- Counters (counters.cc) ---

  base::Result<std::vector<model::Stats>> Stats() override QV_EXCLUDES(mu_);
  base::Result<model::Stats> FlowStats(std::string_view flow_id) override
      QV_EXCLUDES(mu_);
  base::Result<std::vector<model::DestinationStats>> DestinationStats(
      std::string_view flow_id, int64_t version_id) override QV_EXCLUDES(mu_);
  base::Result<TelemetryReport> Telemetry(
      const std::map<std::string, int64_t>& installed) override
      QV_EXCLUDES(mu_);

 private:
  friend class StoreTestPeer;

  // A delivery acknowledgement handed to the writer task.
  struct DeliveryRequest {
    int64_t id = 0;
    int64_t count = 0;
    std::string destination;
    std::promise<base::Error> done;
  };

  // One record queued for writing (commit.cc).
  struct Writer;

  // Holds the commit pipeline for one operation that prepares against the
  // applied state alone: it waits until every queued record is applied and
  // keeps new ones out until it ends. REQUIRES: mu_ held for its life.
  class ExclusiveScope {
   public:
    explicit ExclusiveScope(Store* s) QV_REQUIRES(s->mu_);
    // The analysis cannot see that the scope ends inside the caller's
    // MutexLock; it does, so mu_ is held here.
    ~ExclusiveScope() QV_NO_THREAD_SAFETY_ANALYSIS;
    ExclusiveScope(const ExclusiveScope&) = delete;
    ExclusiveScope& operator=(const ExclusiveScope&) = delete;

   private:
    Store* const s_;
  };

  Store(Options options, int64_t max_bytes, std::string native_dir,
        std::string key, std::unique_ptr<base::File> lock_file);

  // --- Commit pipeline (commit.cc) ---
  //
  // Every record goes through one queue. A caller queues its transaction
  // with the next sequence, seals and frames it without the lock (callers
  // seal in parallel), and waits. The first caller whose record is not yet
  // written writes the sealed records behind it as one group, with one
  // gathering write; the oldest caller whose record is written syncs the
  // active segment, covering every group written so far, then applies those
  // records in order and wakes each caller with its own result. The next
  // group is written while the previous one syncs. A failed write or sync
  // fails every record queued (see FailQueueLocked); it becomes the sticky
  // error unless descriptors or space were missing, in which case the
  // active segment is cut back to its synced end and the next commit tries
  // again.
  //
  // Two kinds of operation prepare transactions. Grouped ones (enqueue,
  // transform, retry, acknowledgement groups, compaction steps) call
  // `WaitForTurnLocked` and read through the pending view, so they see the
  // queued records' changes and may queue while earlier records are
  // written. Every other write holds an `ExclusiveScope`.

  // ErrClosed when closed, else the sticky error, else nothing.
  base::Error Available() const QV_REQUIRES(mu_);
  // Queues `tx` and returns once it is durable and applied, or failed;
  // `payloads` are the plaintext payloads of tx's embedded entries in entry
  // order. Releases mu_ while sealing and waiting.
  base::Error CommitLocked(std::span<const std::string_view> payloads,
                           Transaction tx) QV_REQUIRES(mu_);
  // Whether `w` may write the next group: it is the first record not yet
  // written, sealed, no group is being written, and a new segment is not
  // needed while records wait for their fdatasync.
  bool MayWriteLocked(const Writer* w) const QV_REQUIRES(mu_);
  // Whether `w` may sync: it is written and no fdatasync runs. The writer
  // of a group syncs at once when it can; else the oldest written record's
  // caller is woken for it.
  bool MaySyncLocked(const Writer* w) const QV_REQUIRES(mu_);
  // Writes the sealed records after the written ones as one group.
  void WriteGroupLocked() QV_REQUIRES(mu_);
  // Syncs the active segment, then applies and answers every record it
  // covers.
  void SyncLocked() QV_REQUIRES(mu_);
  // A failed write, fdatasync, rotation or cut, or a record that cannot be
  // sealed: every queued record fails with `err` once no write or fdatasync
  // is in flight (records an fdatasync in flight covers are applied first
  // when it succeeds). `err` becomes the sticky error unless it is
  // base::ErrResourceExhausted.
  void FailQueueLocked(base::Error err) QV_REQUIRES(mu_);
  // Answers every queued record with `failure_` and rewinds the sequence
  // and the journal's end to the last durable record, unless a write or an
  // fdatasync is in flight (its thread calls it when done).
  void FinishFailureLocked() QV_REQUIRES(mu_);
  // Cuts the active segment back to its synced end and makes the cut
  // durable, releasing mu_ for the I/O; clears `repair_` on success.
  // REQUIRES: no record written and waiting for its fdatasync, no write or
  // fdatasync in flight.
  base::Error RepairLocked() QV_REQUIRES(mu_);
  // Wakes the writers that may act now, and whoever waits for the queue.
  void WakeLocked() QV_REQUIRES(mu_);
  // Whether `w` is sealed and waits to be written.
  static bool WriterReady(const Writer* w);
  // Waits while an exclusive operation runs or waits.
  void WaitForTurnLocked() QV_REQUIRES(mu_);
  // Waits until every written record is synced.
  void WaitForGroupLocked() QV_REQUIRES(mu_);
  // Changes memory; cannot fail.
  void Apply(Transaction&& tx) QV_REQUIRES(mu_);

  // The pending view: the applied state with the queued records' changes.
  // nullptr when entry `id` is absent or queued for removal; `*unplaced`
  // (when given) says whether its payload is still being written.
  const Entry* FindEntry(int64_t id, bool* unplaced = nullptr) const
      QV_REQUIRES(mu_);
  model::Stats StoredStats(std::string_view flow_id) const QV_REQUIRES(mu_);
  const std::string* SettingValue(std::string_view key) const QV_REQUIRES(mu_);
  int64_t NextItemId() const QV_REQUIRES(mu_);
  int64_t QueueBytes() const QV_REQUIRES(mu_);
  int64_t FlowQueueBytes(std::string_view flow_id) const QV_REQUIRES(mu_);

  // The current time in Unix milliseconds.
  int64_t NowMs() const;
  // Copies `entry`'s item into `*item` and reads its payload with the
  // segment held but mu_ released; ErrNotFound for nullptr. A failed read
  // leaves the metadata in `*item`. `item`'s payload buffer is reused.
  base::Error ReadItemLocked(const Entry* entry, model::Item* item) const
      QV_REQUIRES(mu_);
  // The same for the entry `pick()` chooses with mu_ held (nullptr for
  // none), after checking availability; the read runs after mu_ is
  // released for good, so readers hold the lock only to choose.
  template <typename Pick>
  base::Error ReadItem(model::Item* item, Pick pick) QV_EXCLUDES(mu_);

  // Opening the directory (store.cc): the checkpoint, then every
  // segment. Runs inside Open only, before the store is shared.
  base::Error Load(const std::string& data_dir) QV_REQUIRES(mu_);

  // --- Maintenance (checkpoint.cc) ---
  // Runs on the maintenance thread, started by Open and joined by Close;
  // the commit that crosses `maintenance_records` only signals it.
  void MaintenanceLoop() QV_EXCLUDES(mu_);
  // Signals the maintenance thread when enough records were written since
  // the last checkpoint.
  void MaybeStartMaintenanceLocked() QV_REQUIRES(mu_);
  // One maintenance run, waiting for a running one to end first.
  base::Error RunMaintenanceLocked() QV_REQUIRES(mu_);
  // Compaction, then a checkpoint. Both release mu_ for their I/O.
  base::Error MaintainLocked() QV_REQUIRES(mu_);
  base::Error CheckpointLocked() QV_REQUIRES(mu_);
  // The whole state as one transaction, as a checkpoint holds it.
  Transaction StateLocked() const QV_REQUIRES(mu_);

  // The acknowledgement writer task.
  void ConfirmDeliveries() QV_EXCLUDES(mu_);
  // Commits the group's acknowledgements as one record; the result is the
  // group's. A request whose own cursor page is missing or broken is
  // answered with that error here and taken out of `requests`.
  base::Error SentLocked(std::vector<DeliveryRequest*>& requests)
      QV_REQUIRES(mu_);

  // Queue helpers (queue.cc, delivery.cc).
  // Stored counters plus live usage, as every counter read reports them.
  model::Stats FlowStatsLocked(std::string_view flow_id) const QV_REQUIRES(mu_);
  base::Result<std::vector<CursorPage>> CursorPages(
      std::string_view flow_id, std::string_view cursor_key) const
      QV_REQUIRES(mu_);
  // Pops settled leading pages into "transfer:" checkpoints of `tx` and
  // writes the rest into `tx`'s settings.
  static base::Error SaveCursorPages(Transaction& tx, std::string_view flow_id,
                                     std::string_view cursor_key,
                                     std::vector<CursorPage> pages);
  // Changes the pending count of `item`'s cursor page by `delta` in `tx`.
  // On error `tx` is unchanged.
  base::Error AdvanceReceipt(Transaction& tx, int64_t delta,
                             const model::Item& item) const QV_REQUIRES(mu_);
  // One record of TransformMany: the inputs from the front of `inputs` that
  // it takes (`taken`, refused ones included, whose errors go to `results`)
  // and the transaction replacing the accepted ones.
  struct TransformRecord;
  TransformRecord PrepareTransformLocked(std::span<const TransformInput> inputs,
                                         std::span<base::Error> results) const
      QV_REQUIRES(mu_);
  // Whether the record encoder takes `tx`'s metadata.
  bool MetadataFits(const Transaction& tx) const QV_REQUIRES(mu_);
  std::vector<model::Item> FailureMetadataLocked() const QV_REQUIRES(mu_);
  base::Error ReplayWithKey(int64_t id, std::string_view command_key)
      QV_EXCLUDES(mu_);
  base::Error DeleteFailureWithKey(int64_t id, std::string_view command_key)
      QV_EXCLUDES(mu_);

  // --- Fields set by Open that never change ---
  const Options options_;
  base::Env* const env_;
  const int64_t max_bytes_;
  const std::string dir_;  // the native directory
  const std::unique_ptr<const Aead> aead_;
  const base::Clock& clock_;
  base::WakeSignal wake_;

  // --- Acknowledgements ---
  // Held shared by each acknowledgement, exclusively by Close.
  base::WriterPreferringMutex delivery_mu_ QV_ACQUIRED_BEFORE(mu_);
  base::BoundedQueue<std::unique_ptr<DeliveryRequest>> deliveries_ready_{64};
  std::thread delivery_writer_;     // joined by Close: "deliveries done"
  std::thread maintenance_thread_;  // joined by Close

  // --- Everything below is guarded by mu_ ---
  mutable base::Mutex mu_;
  std::unique_ptr<base::File> lock_file_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
  base::Error err_ QV_GUARDED_BY(mu_);  // sticky
  // The sequence the checkpoint on disk covers.
  uint64_t checkpoint_sequence_ QV_GUARDED_BY(mu_) = 0;

  // The commit pipeline. Each queued caller waits on its own condition;
  // this one is signalled when a write, an fdatasync or an exclusive
  // operation ends.
  base::CondVar commit_cv_;
  // Queued records in sequence order: first the written ones waiting for
  // an fdatasync, then the others.
  std::deque<Writer*> writers_ QV_GUARDED_BY(mu_);
  size_t written_ QV_GUARDED_BY(mu_) = 0;
  uint64_t next_sequence_ QV_GUARDED_BY(mu_) = 0;  // the last one queued
  bool syncing_ QV_GUARDED_BY(mu_) = false;        // an fdatasync runs
  bool writing_ QV_GUARDED_BY(mu_) = false;        // a group is being written
  bool exclusive_ QV_GUARDED_BY(mu_) = false;
  int exclusive_waiting_ QV_GUARDED_BY(mu_) = 0;
  // Set from a failed write, fdatasync or rotation until every queued
  // record is answered with it (FinishFailureLocked); a record prepared
  // meanwhile fails with it too.
  base::Error failure_ QV_GUARDED_BY(mu_);
  // Set (to the failure's error) when the active segment may hold bytes
  // after its synced end from a failed write or fdatasync; the next group,
  // the health check or Close cuts them away first (RepairLocked).
  base::Error repair_ QV_GUARDED_BY(mu_);
  // fdatasyncs of the queue, the records they covered and the most one
  // covered, for tests and benchmarks.
  uint64_t groups_written_ QV_GUARDED_BY(mu_) = 0;
  uint64_t records_written_ QV_GUARDED_BY(mu_) = 0;
  size_t largest_group_ QV_GUARDED_BY(mu_) = 0;

  // Maintenance.
  base::CondVar maintenance_cv_;    // wakes the maintenance thread
  base::CondVar maintenance_done_;  // a run ended
  bool maintenance_wanted_ QV_GUARDED_BY(mu_) = false;
  bool maintenance_stop_ QV_GUARDED_BY(mu_) = false;
  bool maintaining_ QV_GUARDED_BY(mu_) = false;
  uint64_t maintenance_runs_ QV_GUARDED_BY(mu_) = 0;  // for benchmarks

  // The parts. The pointers are set by the constructor and never change;
  // what they point to is guarded by mu_.
  const std::unique_ptr<Journal> journal_ QV_PT_GUARDED_BY(mu_);
  const std::unique_ptr<QueueIndex> index_ QV_PT_GUARDED_BY(mu_);
  const std::unique_ptr<ConfigState> config_ QV_PT_GUARDED_BY(mu_);
  const std::unique_ptr<AuditRing> audits_ QV_PT_GUARDED_BY(mu_);
  const std::unique_ptr<PendingState> pending_ QV_PT_GUARDED_BY(mu_);

  // Items whose acknowledgement is handed to the writer and not yet
  // answered.
  std::unordered_set<int64_t> acking_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::store
