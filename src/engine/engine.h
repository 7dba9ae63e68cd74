#pragma once

// `Engine`: the consumer of a worker's durable queue.
//
// The scan loop finds the lanes with due work (a lane is a flow and a
// destination; the empty destination is the flow's input lane) and hands
// each to a lane worker, at most 32 at once and one per lane, so the items
// of a lane are taken in the store's order. A pass of a lane worker handles
// at most 64 items: a received batch goes through the transform step
// (decode, the category's script, tag routing, one durable branch per body
// and destination); a routed branch goes through the delivery step. The
// input lane hands its batches to a pool of one thread per core, which
// transforms them side by side, and commits their branches together in
// item order, in one journal record, before anything else of the lane is
// handled and when the pass ends. A lane whose destination's kind has a send
// window of more than one (destination::SendWindow) keeps that many branches
// being sent at once, on the engine's send pool, and takes their outcomes in
// item order; other lanes send one at a time. A destination lane reads on past
// the branches it has delivered: their acknowledgements are written meanwhile,
// grouped by the store, and the pass waits for them at its end, so the next
// pass of the lane never sends a branch whose acknowledgement is still on its
// way. Every failure ends in one decision, made by `Fail`: due again after a
// delay, or the failure list.
//
// Threads: `Run` owns them all. It starts the 32 lane workers, the transform
// pool and the send pool, runs the scan loop on the caller's thread until
// the context ends, then stops and joins the workers and the pools and
// closes the cached senders. The scan loop
// waits on the store's wake signal, which the store signals after new work, a
// lane worker after each pass, a clock timer every 300 ms, and the
// context's cancellation; no thread of its own keeps time.
//
// Thread-safety: `Run` is called once; `Pipeline`, `Client` and
// `Transform` may be used from any thread, also while `Run` runs. `mu_`
// guards the lane set and the slot count only and is never held across a
// store call or a send.

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "src/base/channel.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/log.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/model/model.h"
#include "src/pipeline/processor.h"
#include "src/store/queue.h"

namespace quorvane::store {
class Queue;
}  // namespace quorvane::store

namespace quorvane::transport {
class HttpClient;
}  // namespace quorvane::transport

namespace quorvane::destination {
class Sender;
}  // namespace quorvane::destination

namespace quorvane::engine {

class TaskPool;

// Lane workers at most, and so senders kept.
inline constexpr int kLaneWorkers = 32;
// Items of one pass of a lane worker.
inline constexpr int kPassItems = 64;
// Payload bytes of the received batches of a pass being transformed before
// their branches are committed.
inline constexpr int64_t kStagedBytes = int64_t{2} << 20;
// The scan loop looks at the queue at least this often.
inline constexpr std::chrono::milliseconds kScanInterval{300};
// A failure that recurs (a failed store fails every scan) is logged once
// per this interval per kind and cause, with the count held back.
inline constexpr std::chrono::seconds kLogInterval{30};
// The attempt rule's longest delay, and the delay after a refused login.
inline constexpr std::chrono::seconds kMaxAttemptDelay{256};
inline constexpr std::chrono::seconds kAuthDelay{300};
// The whole-request limit of the shared HTTP client, and the connections it
// keeps open while idle.
inline constexpr std::chrono::seconds kClientTimeout{20};
inline constexpr size_t kClientIdleConnections = 64;
// Items moved to the failure list are logged once per flow this often, with
// the number held back since.
inline constexpr std::chrono::seconds kFailureLogInterval{60};

// What the engine uses of the durable queue (see store::Queue for the
// contracts). Implementations are safe to call from any thread.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual base::Result<std::vector<store::Work>> QueueWork() = 0;
  virtual base::Error NextOutput(const store::Work& lane,
                                 model::Item* item) = 0;
  // The lane's lowest due item with an ID above `after_id`.
  virtual base::Error NextOutputAfter(const store::Work& lane, int64_t after_id,
                                      model::Item* item) = 0;
  virtual base::Result<model::Version> Version(int64_t id) = 0;
  virtual base::Error Transform(
      const model::Item& input,
      const std::vector<store::TransformOutput>& outputs, int64_t dropped) = 0;
  // Replaces several inputs in one journal record; one result per input.
  virtual std::vector<base::Error> TransformMany(
      std::span<const store::TransformInput> inputs) = 0;
  virtual base::Error Retry(const model::Item& item, std::string_view message,
                            std::chrono::milliseconds delay,
                            bool permanent) = 0;
  // Acknowledges a delivered branch of `count` points.
  virtual base::Error Sent(const model::Item& item, int64_t count,
                           std::string_view destination_id) = 0;
  // Sent without waiting for the acknowledgement to be durable: the future
  // receives Sent's result, and the item stays due until then. Queues
  // without a way to defer acknowledge at once.
  virtual std::future<base::Error> SentAsync(const model::Item& item,
                                             int64_t count,
                                             std::string_view destination_id);
  // The new-work signal; the same object for the queue's life.
  virtual base::WakeSignal& QueueReady() = 0;
  virtual void NotifyQueue() = 0;
};

// The queue facet of a store. The store must outlive it.
class StoreQueue final : public Queue {
 public:
  explicit StoreQueue(store::Queue* store) : store_(store) {}
  base::Result<std::vector<store::Work>> QueueWork() override;
  base::Error NextOutput(const store::Work& lane, model::Item* item) override;
  base::Error NextOutputAfter(const store::Work& lane, int64_t after_id,
                              model::Item* item) override;
  base::Result<model::Version> Version(int64_t id) override;
  base::Error Transform(const model::Item& input,
                        const std::vector<store::TransformOutput>& outputs,
                        int64_t dropped) override;
  std::vector<base::Error> TransformMany(
      std::span<const store::TransformInput> inputs) override;
  base::Error Retry(const model::Item& item, std::string_view message,
                    std::chrono::milliseconds delay, bool permanent) override;
  base::Error Sent(const model::Item& item, int64_t count,
                   std::string_view destination_id) override;
  std::future<base::Error> SentAsync(const model::Item& item, int64_t count,
                                     std::string_view destination_id) override;
  base::WakeSignal& QueueReady() override;
  void NotifyQueue() override;

 private:
  store::Queue* const store_;
};

// The sender side of the delivery step: the cache of one sender per lane
// and the send of one routed branch. A lane worker takes a sender at the
// first branch of its pass (none for the input lane, or for a destination
// that needs none: destination::NeedsSender), keeps it while the version stays
// the same, discards it after a failed send, a failed acknowledgement or a
// version change, and hands it back when the pass ends.
//
// Thread-safety: implementations are safe to call from any thread; one
// sender is used by one lane worker at a time, and by up to its kind's send
// window of sends of its lane at once.
class Delivery {
 public:
  // A sender as a lane worker holds it.
  class Sender {
   public:
    virtual ~Sender() = default;
    // The destination's client this sender carries, if any.
    virtual destination::Sender* client() const { return nullptr; }
  };

  virtual ~Delivery() = default;
  // A sender for the lane's destination as published in `version_id`.
  // Errors (settings or TLS files that do not hold) fail the branch for
  // good.
  virtual base::Result<std::shared_ptr<Sender>> SenderFor(
      const store::Work& lane, int64_t version_id,
      const model::Destination& destination) = 0;
  // Hands a sender back at the end of a pass.
  virtual void ReleaseSender(const store::Work& lane,
                             const std::shared_ptr<Sender>& sender) = 0;
  // Drops a sender from the cache and closes it.
  virtual void DiscardSender(const store::Work& lane,
                             std::shared_ptr<Sender> sender) = 0;
  // Delivers one branch (`sender` may be null) and reports the outcome to
  // the store; a failure is the engine's to decide on.
  virtual base::Error SendWith(const base::Context& ctx, Sender* sender,
                               const model::Item& item,
                               const model::Version& version) = 0;
  // SendWith, except that the acknowledgement of a delivered branch is
  // handed to the queue without waiting for it: `*ack` receives its future,
  // whose error is the engine's to decide on as SendWith's is. `*ack` stays
  // empty when the outcome is already settled.
  virtual base::Error SendDeferred(const base::Context& ctx, Sender* sender,
                                   const model::Item& item,
                                   const model::Version& version,
                                   std::future<base::Error>* /*ack*/) {
    return SendWith(ctx, sender, item, version);
  }
  // Closes every cached sender. Called once no lane worker runs.
  virtual void Close() = 0;
};

// The delay before a failed item is due again: 2^min(attempts, 8) seconds
// (`attempts` failed before this one); 300 seconds instead when the error
// is or wraps a delivery error of a refused login; a delivery error's
// larger retry-after wins.
std::chrono::nanoseconds RetryDelay(const base::Error& err, int64_t attempts);

struct Options {
  // Time of the scan ticker, the retry delays and the per-point budget;
  // the system clock when null. Must outlive the engine.
  const base::Clock* clock = nullptr;
  // Where scan, read and transition failures go; base::DefaultLogger()
  // when null. Must outlive the engine.
  const base::Logger* logger = nullptr;
  // The delivery step; the engine's own (delivery.h: each kind's delivery,
  // the senders and their cache over the shared client) when null. Must
  // outlive the engine.
  Delivery* delivery = nullptr;
  // The compile cache's language and tables (its clock is the engine's).
  pipeline::ProcessorOptions pipeline{};
};

class Engine {
 public:
  // Starts nothing. `queue` is not owned and must outlive the engine.
  explicit Engine(Queue* queue, Options options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the scan loop and the lane workers until `ctx` ends, waits for
  // every worker, then calls Close. Called at most once.
  void Run(const base::Context& ctx);

  // Closes the cached senders and the shared client's idle connections.
  void Close();

  // The compile cache, shared by the lane workers and by callers that vet
  // or preview scripts.
  pipeline::Processor& Pipeline() { return pipeline_; }
  // The shared HTTP client: no redirects, 20 seconds per request; the base
  // of every sender.
  transport::HttpClient& Client() { return *client_; }

  // The transform step of one received item under its version: decode,
  // script, routing, encoding, then the store's Transform replaces the
  // item by its branches. Every error is returned.
  base::Error Transform(const model::Item& item, const model::Version& version);

 private:
  // One scan: hands lanes with due work to free workers.
  void Scan(base::BoundedQueue<store::Work>& lanes) QV_EXCLUDES(mu_);
  // One pass of a lane worker over `lane`; its received batches are
  // transformed on `transforms`, the branches of its send window sent on
  // `sends`. False when it ended on a failed queue read.
  bool Work(const base::Context& ctx, const store::Work& lane,
            TaskPool& transforms, TaskPool& sends) QV_EXCLUDES(mu_);
  // A lane worker leaves its lane: the lane and its slot are free again and,
  // with `wake`, the scan loop looks at once.
  void Leave(const store::Work& lane, bool wake) QV_EXCLUDES(mu_);
  // Records a failed attempt of `item`.
  void Fail(const base::Error& err, bool permanent, const model::Item& item);
  // A delivered branch whose acknowledgement is not yet durable.
  struct PendingAck;
  // Waits for the pending acknowledgements and fails the branches whose
  // acknowledgement failed, as a failed send; empties `pending`. True when
  // every one held.
  bool SettleAcks(std::vector<PendingAck>* pending);
  // The same for those already answered, in order up to the first that is
  // not; the rest stay in `pending`.
  bool SettleAnswered(std::vector<PendingAck>* pending);

  // A branch being sent in a lane's window.
  struct InFlight;
  // A received item transformed in a pass and not yet committed.
  struct Staged;
  // Decode, script, routing and encoding of one received item into the
  // branches that replace it.
  base::Error Outputs(const model::Item& item, const model::Version& version,
                      std::vector<store::TransformOutput>* outputs,
                      int64_t* dropped);
  // Waits for the staged items' transforms, commits their branches in one
  // store call and fails those refused, here or before, in item order;
  // empties `staged`.
  void CommitStaged(std::deque<Staged>* staged);

  Queue* const queue_;
  const base::Clock& clock_;
  const base::Logger& log_;
  // One warning per flow and interval for items moved to the failure list.
  base::LogThrottle failure_log_;
  // Errors of the scan and of queue transitions, which repeat every pass
  // while the store is failed.
  base::LogThrottle log_throttle_;
  const std::shared_ptr<transport::HttpClient> client_;
  const std::unique_ptr<Delivery> own_delivery_;  // null when given one
  Delivery* const delivery_;
  pipeline::Processor pipeline_;

  base::Mutex mu_;
  // Lanes that have a worker now.
  std::set<store::Work> working_ QV_GUARDED_BY(mu_);
  // Free lane-worker slots.
  int free_slots_ QV_GUARDED_BY(mu_) = kLaneWorkers;
};

}  // namespace quorvane::engine
