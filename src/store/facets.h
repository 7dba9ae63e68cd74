#pragma once

// The faces a store shows its users. `Store` (store.h) is all of them over
// one lock and one journal; each user holds only the one it needs:
//   Configuration  settings, destinations, drafts and published versions
//                  (the management server, the cluster manager, the worker)
//   Queue          intake, delivery, the failure list and source cursors
//                  (sources, the engine, the worker)
//   AuditLog       the audit ring (the management server)
//   Counters       flow and delivery counters and the worker's report
//                  (the worker)
//
// Reads return copies; ErrNotFound for an absent key or ID. Every write is
// one synced journal transaction; on any failure nothing is written and
// memory is unchanged.
//
// Thread-safety: every method is safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/channel.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/model/model.h"
#include "src/store/audit.h"
#include "src/store/queue.h"

namespace quorvane::store {

class Configuration {
 public:
  // The health check: the closed store or the sticky error, else the active
  // segment must be open and exactly as long as the journal believes. Bytes
  // a failed write left after its synced end are cut away first (as the
  // next commit would); a cut that fails again is reported.
  virtual base::Error Check() = 0;

  // --- Settings, destinations and drafts ---

  virtual base::Result<std::string> Setting(std::string_view key) = 0;
  virtual base::Error SetSetting(std::string_view key,
                                 std::string_view value) = 0;
  // Validates, then stores (replacing one with the same ID).
  virtual base::Error SaveDestination(
      const model::Destination& destination) = 0;
  virtual base::Result<model::Destination> Destination(std::string_view id) = 0;
  // Ordered by ID; an empty list when none.
  virtual base::Result<std::vector<model::Destination>> Destinations() = 0;
  // ErrConflict (naming the flow) while a draft or an active version
  // targets it.
  virtual base::Error DeleteDestination(std::string_view id) = 0;
  // ErrConflict unless `flow.revision` is the flow's active version (0 for
  // a new flow). Never changes the active version or the switch.
  virtual base::Error SaveDraft(const model::Flow& flow) = 0;
  // The draft with `revision` and `enabled` from the flow's record.
  virtual base::Result<model::Flow> Flow(std::string_view id) = 0;
  virtual base::Result<std::vector<model::Flow>> Flows() = 0;
  // Every flow record's active version and switch, by flow ID.
  virtual base::Result<std::vector<FlowHead>> FlowHeads() = 0;

  // --- Published versions ---

  // Snapshots the flow with copies of all its targets as a new version,
  // makes it active and enables the flow; returns the version ID.
  virtual base::Result<int64_t> Publish(const model::Flow& flow,
                                        const model::Destination& main) = 0;
  // Stores a version issued elsewhere under `id` and makes it the flow's
  // active one; the same ID with other content is refused.
  virtual base::Error Install(int64_t id, const model::Version& version,
                              bool enabled) = 0;
  virtual base::Result<model::Version> Version(int64_t id) = 0;
  // An unknown flow succeeds and writes nothing.
  virtual base::Error Enable(std::string_view flow_id, bool enabled) = 0;
  // Refused while the flow is enabled or has queued or failed items.
  virtual base::Error DeleteFlow(std::string_view flow_id) = 0;

 protected:
  ~Configuration() = default;
};

class Queue {
 public:
  // As Configuration::Check.
  virtual base::Error Check() = 0;

  // The new-work signal of the queue; the same object for the store's life.
  virtual base::WakeSignal& QueueReady() = 0;
  // Signals `QueueReady` without blocking.
  virtual void NotifyQueue() = 0;
  // The global logical queue limit the store was opened with.
  virtual int64_t MaxBytes() const = 0;
  // The published version items were queued under (as
  // Configuration::Version).
  virtual base::Result<model::Version> Version(int64_t id) = 0;

  // --- Reads ---

  // The lanes with due work, ordered by the lowest due item ID of each lane,
  // at most kMaxWork of them.
  virtual base::Result<std::vector<Work>> QueueWork() = 0;
  // The lane's lowest due item with its payload in `*item`. ErrNotFound when
  // nothing is due. When the payload cannot be read, `*item` holds the
  // metadata alone and the read's error is returned; the entry stays queued.
  // The payload is read and decrypted without the store's mutex, into
  // `item`'s own payload buffer; a caller that reuses `item` reuses it.
  virtual base::Error NextOutput(const Work& work, model::Item* item) = 0;
  // As NextOutput, among the lane's due items with an ID above `after_id`:
  // a caller that has read items and not yet settled them reads on past
  // them, in ID order. Items whose acknowledgement has been handed over
  // (SentAsync) and is not yet answered are passed over, so a lane's next
  // pass never sends them again while their record is being written.
  virtual base::Error NextOutputAfter(const Work& work, int64_t after_id,
                                      model::Item* item) = 0;
  // As NextOutput, over every lane of the flow.
  virtual base::Error Next(std::string_view flow_id, model::Item* item) = 0;
  // The flow IDs with pending items, ascending.
  virtual base::Result<std::vector<std::string>> QueueFlows() = 0;

  // --- Writes ---

  // Stores `batch` as one input item of `flow_id` under `version_id`, which
  // must be a stored version of that flow, within the global limit and the
  // flow quota `queue_bytes`. `guard` (may be empty) runs with the store's
  // mutex held: it must be quick and must not call the store.
  virtual base::Error EnqueueGuard(
      const base::Context& ctx, std::string_view flow_id, int64_t version_id,
      int64_t queue_bytes, const model::Batch& batch,
      const std::function<base::Error()>& guard) = 0;
  virtual base::Error Enqueue(const base::Context& ctx,
                              std::string_view flow_id, int64_t version_id,
                              int64_t queue_bytes,
                              const model::Batch& batch) = 0;
  // EnqueueGuard of several batches of one unit of input, all in one
  // journal record: input items with consecutive IDs in list order, the
  // quotas checked against their sum, every one stored or none. An empty
  // list stores nothing and succeeds. ErrEnqueueTooLarge when the record's
  // metadata would pass its limit.
  virtual base::Error EnqueueMany(
      const base::Context& ctx, std::string_view flow_id, int64_t version_id,
      int64_t queue_bytes, std::span<const model::Batch> batches,
      const std::function<base::Error()>& guard) = 0;
  // Replaces the queued input `input.id` by `outputs` (new consecutive IDs in
  // list order) and adds `dropped` to the flow's dropped count.
  virtual base::Error Transform(const model::Item& input,
                                const std::vector<TransformOutput>& outputs,
                                int64_t dropped) = 0;
  // Transform of several inputs at once: their replacements are committed
  // in one record (more when they pass kMaxTransformBytes or the record's
  // metadata limit), outputs numbered in input order. Each input is
  // checked as Transform checks it, against the state the inputs before it
  // leave; a refused input is left as it is and the others go on. One
  // result per input.
  virtual std::vector<base::Error> TransformMany(
      std::span<const TransformInput> inputs) = 0;
  // Records a failed attempt of item `item.id`: due again after `delay`, or
  // moved to the failure list when `permanent`.
  virtual base::Error Retry(const model::Item& item, std::string_view message,
                            std::chrono::milliseconds delay,
                            bool permanent) = 0;
  // Adds `count` to the dropped count of a flow, which need not exist.
  virtual base::Error RecordDropped(std::string_view flow_id, int64_t count,
                                    std::string_view message) = 0;

  // --- Delivery acknowledgements ---

  // Deletes the delivered branch `item.id`, raises the flow's and the
  // destination's sent counters by `count` and settles the branch's cursor
  // page, grouped with other acknowledgements into one synced record.
  // Returns once that record is durable. ErrNotFound when the item is not
  // queued (or acknowledged twice in one group), ErrClosed after Close.
  virtual base::Error Sent(const model::Item& item, int64_t count,
                           std::string_view destination_id) = 0;
  // Sent without waiting: the acknowledgement is handed to the writer task
  // and the future receives what Sent would return. The item stays queued
  // (NextOutput returns it, NextOutputAfter passes over it) until the
  // future is ready and, when the answer is a failure, until Retry of the
  // item: a lane reading on never takes it again before it has settled it. Every request handed over before Close is answered by
  // then; one handed over later is answered ErrClosed at once. Waits only
  // while the writer's queue is full.
  virtual std::future<base::Error> SentAsync(
      const model::Item& item, int64_t count,
      std::string_view destination_id) = 0;

  // --- Source cursors ---

  // Empty text when never set.
  virtual base::Result<std::string> Checkpoint(std::string_view flow_id,
                                               std::string_view key) = 0;
  virtual base::Error SetCheckpoint(std::string_view flow_id,
                                    std::string_view key,
                                    std::string_view value) = 0;

  // --- Failure list ---

  // The newest failed items, newest first, with their payloads.
  virtual base::Result<std::vector<model::Item>> Failures() = 0;
  // The same without payloads; reads no payload.
  virtual base::Result<std::vector<model::Item>> FailureMetadata() = 0;
  // One failed item with its payload, at most kMaxSampleBytes of it.
  virtual base::Result<model::Item> FailureItem(int64_t id) = 0;
  // Puts a failed item back into processing under the flow's active
  // version. The Command forms store the done marker under `command_key`
  // and do nothing when that key already holds a value.
  virtual base::Error Replay(int64_t id) = 0;
  virtual base::Error ReplayCommand(int64_t id,
                                    std::string_view command_key) = 0;
  // Discards a failed item; an unknown or not failed ID succeeds.
  virtual base::Error DeleteFailure(int64_t id) = 0;
  virtual base::Error DeleteFailureCommand(int64_t id,
                                           std::string_view command_key) = 0;

 protected:
  ~Queue() = default;
};

class AuditLog {
 public:
  // Numbers the record, marks it unconfirmed and stores it.
  virtual base::Result<AuditRecord> StartAudit(AuditRecord record) = 0;
  // Settles an unconfirmed record as "success" or "failure", replacing it.
  virtual base::Error FinishAudit(const AuditRecord& record) = 0;
  // One page, newest first. On a closed or failed store `*page` still says
  // how many records are retained.
  virtual base::Error AuditRecords(const AuditQuery& query,
                                   AuditPage* page) = 0;

 protected:
  ~AuditLog() = default;
};

class Counters {
 public:
  // One entry per flow record, by flow ID, with live queue usage.
  virtual base::Result<std::vector<model::Stats>> Stats() = 0;
  virtual base::Result<model::Stats> FlowStats(std::string_view flow_id) = 0;
  // The delivery counters of one flow version, by destination ID.
  virtual base::Result<std::vector<model::DestinationStats>> DestinationStats(
      std::string_view flow_id, int64_t version_id) = 0;
  // `installed` maps each installed flow to its installed version ID.
  virtual base::Result<TelemetryReport> Telemetry(
      const std::map<std::string, int64_t>& installed) = 0;

 protected:
  ~Counters() = default;
};

}  // namespace quorvane::store
