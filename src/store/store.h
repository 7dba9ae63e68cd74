#pragma once

// The durable store of one data directory.
//
// Layout of the directory given to `Open`:
//   store.lock   empty; holds the exclusive advisory lock (flock)
//   master.key   32 random bytes, the AES-256-GCM key
//   native/      the journal: segments "%020d.wal" and the "checkpoint"
//
// Every change goes one way: an operation builds one `Transaction` with `mu_`
// held, `Commit` writes it as one sealed, checksummed record and fsyncs it,
// and only then `Apply` changes memory. A failed write becomes the sticky
// error that every later operation returns until the process restarts.
//
// Thread-safety: every public method is safe to call from any thread. Lock
// order: `delivery_mu_` before `mu_`, never the reverse.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/model/json.h"
#include "src/model/model.h"
#include "src/store/aead.h"
#include "src/store/audit.h"
#include "src/base/env.h"
#include "src/store/errors.h"
#include "src/store/index.h"
#include "src/store/queue.h"
#include "src/base/mutex.h"
#include "src/base/channel.h"
#include "src/store/transaction.h"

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
};

// Journal record layout.
inline constexpr size_t kRecordHeaderBytes = 24;
inline constexpr std::string_view kRecordMagic = "QVQ1";
inline constexpr std::string_view kPayloadMagic = "QVP1";
// Records written since the last checkpoint that start maintenance.
inline constexpr uint64_t kMaintenanceInterval = 1024;

class Store {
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

  // Waits for acknowledgements in flight and maintenance, writes a final
  // checkpoint unless the store has a sticky error, closes the segments and
  // releases the directory lock. A second call does nothing and succeeds.
  base::Error Close();

  // The new-work signal of the queue; the same object for the store's life.
  base::WakeSignal& QueueReady() { return wake_; }
  // Signals `QueueReady` without blocking.
  void NotifyQueue() { wake_.Notify(); }

  // The global logical queue limit given to `Open`.
  int64_t MaxBytes() const { return max_bytes_; }

  // The health check: the closed store or the sticky error, else the active
  // segment must be open and exactly as long as the journal believes.
  base::Error Check();

  // --- Queue reads (index.cc) ---

  // The lanes with due work, ordered by the lowest due item ID of each lane,
  // at most kMaxWork of them.
  base::Result<std::vector<Work>> QueueWork();
  // The lane's lowest due item with its payload in `*item`. ErrNotFound when
  // nothing is due. When the payload cannot be read, `*item` holds the
  // metadata alone and the read's error is returned; the entry stays queued.
  // The payload is read and decrypted with the store's mutex held.
  base::Error NextOutput(const Work& work, model::Item* item);
  // As NextOutput, over every lane of the flow.
  base::Error Next(std::string_view flow_id, model::Item* item);
  // The flow IDs with pending items, ascending.
  base::Result<std::vector<std::string>> QueueFlows();

  // --- Settings, destinations and drafts (config.cc) ---
  // Reads return copies; ErrNotFound for an absent key or ID.

  base::Result<std::string> Setting(std::string_view key);
  base::Error SetSetting(std::string_view key, std::string_view value);
  // Validates, then stores (replacing one with the same ID).
  base::Error SaveDestination(const model::Destination& destination);
  base::Result<model::Destination> Destination(std::string_view id);
  // Ordered by ID; an empty list when none.
  base::Result<std::vector<model::Destination>> Destinations();
  // ErrConflict (naming the flow) while a draft or an active version
  // targets it.
  base::Error DeleteDestination(std::string_view id);
  // ErrConflict unless `flow.revision` is the flow's active version (0 for
  // a new flow). Never changes the active version or the switch.
  base::Error SaveDraft(const model::Flow& flow);
  // The draft with `revision` and `enabled` from the flow's record.
  base::Result<model::Flow> Flow(std::string_view id);
  base::Result<std::vector<model::Flow>> Flows();

  // --- Published versions (metadata.cc) ---

  // Snapshots the flow with copies of all its targets as a new version,
  // makes it active and enables the flow; returns the version ID.
  base::Result<int64_t> Publish(const model::Flow& flow,
                                const model::Destination& main);
  // Stores a version issued elsewhere under `id` and makes it the flow's
  // active one; the same ID with other content is refused.
  base::Error Install(int64_t id, const model::Version& version, bool enabled);
  base::Result<model::Version> Version(int64_t id);
  // An unknown flow succeeds and writes nothing.
  base::Error Enable(std::string_view flow_id, bool enabled);
  // Refused while the flow is enabled or has queued or failed items.
  base::Error DeleteFlow(std::string_view flow_id);

  // --- Audit ring (audit.cc) ---

  // Numbers the record, marks it unconfirmed and stores it.
  base::Result<AuditRecord> StartAudit(AuditRecord record);
  // Settles an unconfirmed record as "success" or "failure", replacing it.
  base::Error FinishAudit(const AuditRecord& record);
  // One page, newest first. On a closed or failed store `*page` still says
  // how many records are retained.
  base::Error AuditRecords(const AuditQuery& query, AuditPage* page);

  // --- Queue writes (queue.cc) ---
  // Each is one synced journal transaction; on any failure nothing is
  // written and memory is unchanged.

  // Stores `batch` as one input item of `flow_id` under `version_id`, which
  // must be a stored version of that flow, within the global limit and the
  // flow quota `queue_bytes`. `guard` (may be empty) runs with the store's
  // mutex held: it must be quick and must not call the store.
  base::Error EnqueueGuard(const base::Context& ctx, std::string_view flow_id,
                           int64_t version_id, int64_t queue_bytes,
                           const model::Batch& batch,
                           const std::function<base::Error()>& guard);
  base::Error Enqueue(const base::Context& ctx, std::string_view flow_id,
                      int64_t version_id, int64_t queue_bytes,
                      const model::Batch& batch);
  // Replaces the queued input `input.id` by `outputs` (new consecutive IDs in
  // list order) and adds `dropped` to the flow's dropped count.
  base::Error Transform(const model::Item& input,
                        const std::vector<TransformOutput>& outputs,
                        int64_t dropped);
  // Records a failed attempt of item `item.id`: due again after `delay`, or
  // moved to the failure list when `permanent`.
  base::Error Retry(const model::Item& item, std::string_view message,
                    std::chrono::milliseconds delay, bool permanent);

  // --- Delivery acknowledgements (delivery.cc) ---

  // Deletes the delivered branch `item.id`, raises the flow's and the
  // destination's sent counters by `count` and settles the branch's cursor
  // page, grouped with other acknowledgements into one synced record.
  // Returns once that record is durable. ErrNotFound when the item is not
  // queued (or acknowledged twice in one group), ErrClosed after Close.
  base::Error Sent(const model::Item& item, int64_t count,
                   std::string_view destination_id);

  // --- Failure list (queue.cc) ---

  // The newest failed items, newest first, with their payloads.
  base::Result<std::vector<model::Item>> Failures();
  // The same without payloads; reads no payload.
  base::Result<std::vector<model::Item>> FailureMetadata();
  // One failed item with its payload, at most kMaxSampleBytes of it.
  base::Result<model::Item> FailureItem(int64_t id);
  // Puts a failed item back into processing under the flow's active
  // version. The Command forms store the done marker under `command_key`
  // and do nothing when that key already holds a value.
  base::Error Replay(int64_t id);
  base::Error ReplayCommand(int64_t id, std::string_view command_key);
  // Discards a failed item; an unknown or not failed ID succeeds.
  base::Error DeleteFailure(int64_t id);
  base::Error DeleteFailureCommand(int64_t id, std::string_view command_key);

  // --- Counters, cursors and telemetry (counters.cc) ---

  // One entry per flow record, by flow ID, with live queue usage.
  base::Result<std::vector<model::Stats>> Stats();
  base::Result<model::Stats> FlowStats(std::string_view flow_id);
  // The delivery counters of one flow version, by destination ID.
  base::Result<std::vector<model::DestinationStats>> DestinationStats(
      std::string_view flow_id, int64_t version_id);
  // Empty text when never set.
  base::Result<std::string> Checkpoint(std::string_view flow_id,
                                       std::string_view key);
  base::Error SetCheckpoint(std::string_view flow_id, std::string_view key,
                            std::string_view value);
  // The flow need not exist.
  base::Error RecordDropped(std::string_view flow_id, int64_t count,
                            std::string_view message);
  base::Result<std::vector<FlowHead>> FlowHeads();
  // `installed` maps each installed flow to its installed version ID.
  base::Result<TelemetryReport> Telemetry(
      const std::map<std::string, int64_t>& installed);

 private:
  friend class StoreTestPeer;

  // A delivery acknowledgement handed to the writer task.
  struct DeliveryRequest {
    int64_t id = 0;
    int64_t count = 0;
    std::string destination;
    std::promise<base::Error> done;
  };

  using Lock = std::unique_lock<std::mutex>;

  Store(Options options, int64_t max_bytes, std::string native_dir,
        std::string key, std::unique_ptr<base::File> lock_file);

  // --- Commit path (store.cc) ---

  // ErrClosed when closed, else the sticky error, else nothing.
  // REQUIRES: mu_ held.
  base::Error Available() const;
  // Writes, fsyncs and applies `tx`; `payloads` are the plaintext payloads
  // of tx's embedded entries in entry order. Success means the record is on
  // disk and in memory. May release and retake `mu_` for maintenance.
  // REQUIRES: `lock` holds mu_.
  base::Error Commit(Lock& lock, std::span<const std::string_view> payloads,
                     Transaction tx);
  // Changes memory; cannot fail. REQUIRES: mu_ held, or the store not yet
  // shared.
  void Apply(Transaction&& tx);
  void ApplyAudit(AuditRecord&& record);

  // Queue index hooks of Apply. REQUIRES: mu_ held.
  void AddItem(std::unique_ptr<Entry> entry);
  void RemoveItem(int64_t id);
  // The current time in Unix milliseconds.
  int64_t NowMs() const;
  // The flow's usage; zeros when it has none. REQUIRES: mu_ held.
  Usage UsageLocked(std::string_view flow_id) const;
  // The lane's lowest due entry after promoting it, or nullptr.
  // REQUIRES: mu_ held.
  Entry* NextLocked(const Work& work, int64_t now_ms);
  // A copy of `entry`'s item with its payload read into `*item`; ErrNotFound
  // for nullptr. A failed read leaves the metadata in `*item`.
  // REQUIRES: mu_ held.
  base::Error ItemLocked(const Entry* entry, model::Item* item) const;
  // Loaders of stored records, opened from their sealed form.
  // REQUIRES: mu_ held.
  base::Result<model::Destination> DestinationLocked(std::string_view id) const;
  base::Result<model::Flow> FlowLocked(std::string_view id) const;
  base::Result<model::Version> VersionLocked(int64_t id) const;

  // Maintenance (checkpoint.cc): compaction, then a checkpoint. Both are
  // entered and left with mu_ held and release it in between.
  base::Error MaintainLocked(Lock& lock);
  base::Error CheckpointLocked(Lock& lock);
  // The whole state as one transaction, as a checkpoint holds it.
  // REQUIRES: mu_ held.
  Transaction StateLocked() const;

  // The acknowledgement writer task.
  void ConfirmDeliveries();
  // Commits the group's acknowledgements as one record; the result is the
  // group's. A request whose own cursor page is missing or broken is
  // answered with that error here and taken out of `requests`.
  // REQUIRES: mu_ held.
  base::Error SentLocked(Lock& lock, std::vector<DeliveryRequest*>& requests);

  // Queue helpers (queue.cc, delivery.cc). REQUIRES: mu_ held.
  // The quota of the flow's active version, cached per version.
  base::Result<int64_t> QueueLimit(std::string_view flow_id);
  // The flow's stored counters (zero when none) with `id` set.
  model::Stats StoredStatsLocked(std::string_view flow_id) const;
  // Stored counters plus live usage, as every counter read reports them.
  model::Stats FlowStatsLocked(std::string_view flow_id) const;
  base::Result<std::vector<CursorPage>> CursorPages(
      std::string_view flow_id, std::string_view cursor_key) const;
  // Pops settled leading pages into "transfer:" checkpoints of `tx` and
  // writes the rest into `tx`'s settings.
  static base::Error SaveCursorPages(Transaction& tx, std::string_view flow_id,
                                     std::string_view cursor_key,
                                     std::vector<CursorPage> pages);
  // Changes the pending count of `item`'s cursor page by `delta` in `tx`.
  // On error `tx` is unchanged.
  base::Error AdvanceReceipt(Transaction& tx, int64_t delta,
                             const model::Item& item) const;
  std::vector<int64_t> FailureIDsLocked() const;
  std::vector<model::Item> FailureMetadataLocked() const;
  base::Error ReplayWithKey(int64_t id, std::string_view command_key);
  base::Error DeleteFailureWithKey(int64_t id, std::string_view command_key);

  // --- Journal (journal.cc) ---

  // Writes one record and applies it. REQUIRES: mu_ held.
  base::Error Append(std::span<const std::string_view> payloads,
                     Transaction& tx);
  base::Error Rotate();
  std::string SegmentPath(uint64_t n) const;
  base::Error CloseFiles();
  // Replays the checkpoint and every segment. Runs inside Open only.
  base::Error Load(const std::string& data_dir);
  base::Result<int64_t> RecoverFile(uint64_t n, bool last);
  // A fresh plaintext copy of an entry's payload. REQUIRES: mu_ held.
  base::Result<std::string> ReadPayload(const Entry& entry) const;

  // Sealing without authenticated data, for stored records and the
  // checkpoint. Safe without mu_.
  base::Result<std::string> Seal(std::string_view plain) const;
  base::Result<std::string> Unseal(std::string_view blob) const;
  // `seal` and `open` of a model record: its JSON, sealed.
  template <typename T>
  base::Result<std::string> SealValue(const T& value) const {
    QV_ASSIGN_OR_RETURN(std::string json, model::MarshalJson(value));
    return Seal(json);
  }
  template <typename T>
  base::Error OpenValue(std::string_view blob, T* out) const {
    QV_ASSIGN_OR_RETURN(std::string json, Unseal(blob));
    QV_ASSIGN_OR_RETURN(*out, model::UnmarshalJson<T>(json));
    return {};
  }

  // --- Fields set by Open that never change ---
  const Options options_;
  base::Env* const env_;
  const int64_t max_bytes_;
  const std::string dir_;  // the native directory
  const Aead aead_;
  const base::Clock& clock_;
  base::WakeSignal wake_;

  // --- Acknowledgements ---
  // Held shared by each acknowledgement, exclusively by Close.
  base::WriterPreferringMutex delivery_mu_;
  base::BoundedQueue<DeliveryRequest*> deliveries_ready_{64};
  std::thread delivery_writer_;  // joined by Close: "deliveries done"

  // --- Everything below is guarded by mu_ ---
  mutable std::mutex mu_;
  std::condition_variable maintenance_done_;
  bool maintaining_ = false;
  std::unique_ptr<base::File> lock_file_;

  // Journal state.
  std::map<uint64_t, std::unique_ptr<base::File>> files_;
  uint64_t active_ = 0;  // 0 before the first rotation
  int64_t tail_ = 0;
  uint64_t sequence_ = 0;
  uint64_t checkpoint_sequence_ = 0;
  int64_t queue_sequence_ = 0;
  int64_t version_sequence_ = 0;

  base::Error err_;  // sticky
  // Written under mu_ while delivery_mu_ is held exclusively, so readers
  // holding delivery_mu_ shared may read it without mu_.
  bool closed_ = false;

  // Configuration and counters.
  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> destinations_;  // sealed JSON
  std::map<std::string, FlowRecord> flows_;
  std::map<int64_t, std::string> versions_;  // sealed JSON
  std::map<std::string, model::Stats> counters_;
  // Key {flow, version, destination ID}.
  std::map<std::tuple<std::string, int64_t, std::string>,
           model::DestinationStats>
      deliveries_;
  // Key {flow, key}.
  std::map<std::pair<std::string, std::string>, std::string> checkpoints_;

  // Queue index: every entry by item ID, and the failed ones (the same
  // objects). Lanes and per-flow usage join these with the queue operations.
  std::unordered_map<int64_t, std::unique_ptr<Entry>> items_;
  std::map<int64_t, Entry*> failed_;
  int64_t bytes_ = 0;  // logical payload bytes of all entries
  // Lanes exist exactly while they hold an entry; usage records while the
  // flow has pending or failed entries.
  std::unordered_map<Work, Lane, WorkHash> lanes_;
  std::map<std::string, Usage, std::less<>> usage_;
  // Per flow, the quota read from its active version (queue.cc).
  struct QueueLimitCache {
    int64_t version = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, QueueLimitCache, std::less<>> queue_limits_;
  // Version ID to its flow's ID; versions never change once stored.
  std::map<int64_t, std::string> version_flows_;

  // The audit ring.
  std::vector<AuditRecord> audits_;
  size_t audit_start_ = 0;
};

// The authenticated data of a queue payload: "QVP1", the item ID as 8-byte
// little-endian, then the flow ID's bytes.
std::string PayloadAdditional(int64_t item_id, std::string_view flow_id);

}  // namespace quorvane::store
