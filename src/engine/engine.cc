#include "src/engine/engine.h"

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "src/destination/error.h"
#include "src/destination/kind.h"
#include "src/engine/delivery.h"
#include "src/engine/task_pool.h"
#include "src/store/errors.h"
#include "src/store/facets.h"
#include "src/transport/http_client.h"

namespace quorvane::engine {

namespace {

using base::Error;

// A copy of `item` without its payload, for an item kept past its read:
// the payload buffer stays with `item` for the next read.
model::Item WithoutPayload(model::Item* item) {
  std::string payload = std::move(item->payload);
  model::Item copy = *item;
  item->payload = std::move(payload);
  return copy;
}

// Whether a failed delivery of a branch (its send or its acknowledgement)
// fails it for good.
bool PermanentSendError(const Error& err) {
  const destination::Error* d = destination::AsError(err);
  return base::Is(err, store::ErrBatchTooLarge) ||
         (d != nullptr && d->permanent);
}

pipeline::ProcessorOptions PipelineOptions(pipeline::ProcessorOptions o,
                                           const base::Clock& clock) {
  if (o.clock == nullptr) o.clock = &clock;
  return o;
}

}  // namespace

// --- StoreQueue ---

base::Result<std::vector<store::Work>> StoreQueue::QueueWork() {
  return store_->QueueWork();
}
Error StoreQueue::NextOutput(const store::Work& lane, model::Item* item) {
  return store_->NextOutput(lane, item);
}
Error StoreQueue::NextOutputAfter(const store::Work& lane, int64_t after_id,
                                  model::Item* item) {
  return store_->NextOutputAfter(lane, after_id, item);
}
base::Result<model::Version> StoreQueue::Version(int64_t id) {
  return store_->Version(id);
}
Error StoreQueue::Transform(const model::Item& input,
                            const std::vector<store::TransformOutput>& outputs,
                            int64_t dropped) {
  return store_->Transform(input, outputs, dropped);
}
std::vector<Error> StoreQueue::TransformMany(
    std::span<const store::TransformInput> inputs) {
  return store_->TransformMany(inputs);
}
Error StoreQueue::Retry(const model::Item& item, std::string_view message,
                        std::chrono::milliseconds delay, bool permanent) {
  return store_->Retry(item, message, delay, permanent);
}
Error StoreQueue::Sent(const model::Item& item, int64_t count,
                       std::string_view destination_id) {
  return store_->Sent(item, count, destination_id);
}
std::future<Error> StoreQueue::SentAsync(const model::Item& item, int64_t count,
                                         std::string_view destination_id) {
  return store_->SentAsync(item, count, destination_id);
}
base::WakeSignal& StoreQueue::QueueReady() { return store_->QueueReady(); }
void StoreQueue::NotifyQueue() { store_->NotifyQueue(); }

std::future<Error> Queue::SentAsync(const model::Item& item, int64_t count,
                                    std::string_view destination_id) {
  std::promise<Error> done;
  done.set_value(Sent(item, count, destination_id));
  return done.get_future();
}

// --- Retry decision ---

std::chrono::nanoseconds RetryDelay(const Error& err, int64_t attempts) {
  const int64_t exponent = std::clamp<int64_t>(attempts, 0, 8);
  std::chrono::nanoseconds delay = std::chrono::seconds(int64_t{1} << exponent);
  if (const destination::Error* d = destination::AsError(err)) {
    if (d->auth) delay = kAuthDelay;
    if (d->retry_after > delay) delay = d->retry_after;
  }
  return delay;
}

// --- Engine ---

Engine::Engine(Queue* queue, Options options)
    : queue_(queue),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      log_(options.logger ? *options.logger : base::DefaultLogger()),
      failure_log_(kFailureLogInterval, &clock_),
      log_throttle_(kLogInterval, &clock_),
      client_(
          std::make_shared<transport::HttpClient>(transport::HttpClientOptions{
              .timeout = kClientTimeout, .max_idle = kClientIdleConnections})),
      own_delivery_(
          options.delivery != nullptr
              ? nullptr
              : std::make_unique<DeliveryStep>(queue, client_, clock_)),
      delivery_(options.delivery != nullptr ? options.delivery
                                            : own_delivery_.get()),
      pipeline_(PipelineOptions(std::move(options.pipeline), clock_)) {}

Engine::~Engine() = default;

void Engine::Run(const base::Context& ctx) {
  // The batches of a pass are transformed side by side on every core; lanes
  // share the pool, whose tasks never wait for anything but the CPU.
  TaskPool transforms(
      static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  // The sends of the lanes' windows: enough threads for every lane worker's
  // widest window, each started only when no started one is free.
  TaskPool sends(kLaneWorkers * destination::kMaxSendWindow);
  // Every lane worker holds a slot from the scan that hands it a lane until
  // it leaves the lane, so the hand-over queue never holds more than the
  // slots and the scan never waits on it.
  base::BoundedQueue<store::Work> lanes(kLaneWorkers);
  std::vector<std::thread> workers;
  workers.reserve(kLaneWorkers);
  for (int i = 0; i < kLaneWorkers; ++i) {
    workers.emplace_back([this, &ctx, &lanes, &transforms, &sends] {
      while (std::optional<store::Work> lane = lanes.Pop()) {
        Leave(*lane, Work(ctx, *lane, transforms, sends));
      }
    });
  }

  base::WakeSignal& wake = queue_->QueueReady();
  base::CancelCallback on_cancel = ctx.OnCancel([&wake] { wake.Notify(); });
  std::unique_ptr<base::Clock::Timer> ticker;
  base::Clock::MonoTime next_tick = clock_.MonoNow();
  for (bool first = true;; first = false) {
    if (!first) wake.Wait();
    if (ctx.Done()) break;
    const base::Clock::MonoTime now = clock_.MonoNow();
    if (now >= next_tick) {
      next_tick = now + kScanInterval;
      ticker = clock_.Schedule(next_tick, [&wake] { wake.Notify(); });
    }
    Scan(lanes);
  }
  ticker.reset();
  on_cancel.Reset();

  // Passes in flight stop before their next item; queued lanes are left at
  // once. The pools outlive the lane workers that wait for them.
  lanes.Close();
  for (std::thread& t : workers) t.join();
  Close();
}

void Engine::Scan(base::BoundedQueue<store::Work>& lanes) {
  base::Result<std::vector<store::Work>> work = queue_->QueueWork();
  if (!work.ok()) {
    const Error err = work.error();
    if (auto held = log_throttle_.Admit("scan\x1f" + err.message())) {
      log_.Error("queue scan", {{"error", err}, {"suppressed", *held}});
    }
    return;
  }
  for (store::Work& lane : *work) {
    {
      base::MutexLock lock(&mu_);
      if (working_.contains(lane) || free_slots_ == 0) continue;
      --free_slots_;
      working_.insert(lane);
    }
    lanes.Push(std::move(lane));
  }
}

void Engine::Leave(const store::Work& lane, bool wake) {
  {
    base::MutexLock lock(&mu_);
    working_.erase(lane);
    ++free_slots_;
  }
  if (wake) queue_->NotifyQueue();
}

struct Engine::PendingAck {
  model::Item item;  // without its payload
  std::future<Error> done;
};

struct Engine::InFlight {
  model::Item item;  // without its payload
  Error err;
  std::future<Error> ack;
  std::future<void> done;
};

struct Engine::Staged {
  model::Item item;  // without its payload once transformed
  std::vector<store::TransformOutput> outputs;
  int64_t dropped = 0;
  Error err;  // a failure before the store
  std::future<void> done;
};

bool Engine::Work(const base::Context& ctx, const store::Work& lane,
                  TaskPool& transforms, TaskPool& sends) {
  // The input lane reads on past the items it has handed to the transform
  // pool, so they are transformed side by side and their branches go to the
  // store together, in item order: one journal record and one fdatasync for
  // the pass, not one per batch.
  std::deque<Staged> staged;
  int64_t staged_bytes = 0;
  auto commit = [&] {
    CommitStaged(&staged);
    staged_bytes = 0;
  };
  // A destination lane reads on past the branches it has delivered while
  // the store writes their acknowledgements; at most a pass of them.
  std::vector<PendingAck> acks;
  // A lane whose kind takes a window has up to that many branches being
  // sent at once on the send pool; their outcomes are taken in item order.
  std::deque<InFlight> window;
  int64_t after = 0;

  std::shared_ptr<Delivery::Sender> sender;
  int send_window = 1;  // of the lane's destination
  std::optional<int64_t> loaded;
  std::shared_ptr<const model::Version> version;
  model::Item item;
  bool read_failed = false;

  auto discard_sender = [&] {
    if (sender) delivery_->DiscardSender(lane, std::move(sender));
    sender = nullptr;
  };
  // Takes the outcome of the oldest branch in the window. A failed one
  // fails its branch; the branches sent after it used the same sender, so
  // their outcomes are taken too before the sender is discarded.
  auto settle_oldest = [&] {
    bool failed = false;
    do {
      // The send writes into its entry until it is done.
      window.front().done.wait();
      InFlight f = std::move(window.front());
      window.pop_front();
      if (!f.err.ok()) {
        failed = true;
        Fail(f.err, PermanentSendError(f.err), f.item);
      } else if (f.ack.valid()) {
        acks.push_back({std::move(f.item), std::move(f.ack)});
      }
    } while (failed && !window.empty());
    if (failed) discard_sender();
  };
  auto drain_window = [&] {
    while (!window.empty()) settle_oldest();
  };

  // The lane is handed on only once its acknowledgements are durable: a
  // branch still being acknowledged would be sent again by another worker.
  // While they are written the worker goes on with the lane's next pass,
  // reading on past them (the store passes over items being acknowledged),
  // and waits for them at that pass's end: one pass's sends overlap the
  // previous pass's record. A pass that reads nothing, or whose
  // acknowledgements are all answered, is the last.
  std::vector<PendingAck> earlier;
  for (;;) {
    int read = 0;
    after = 0;
    for (int n = 0; n < kPassItems && !ctx.Done(); ++n, ++read) {
      if (Error err = queue_->NextOutputAfter(lane, after, &item); !err.ok()) {
        if (!base::Is(err, store::ErrNotFound)) {
          if (auto held = log_throttle_.Admit("read\x1f" + lane.flow_id + "\x1f" +
                                              lane.destination_id + "\x1f" +
                                              err.message())) {
            log_.Error("queue read", {{"flow", lane.flow_id},
                                      {"destination", lane.destination_id},
                                      {"error", err},
                                      {"suppressed", *held}});
          }
          // An item whose payload cannot be read stays at the head of its
          // lane: the lane waits for the next tick rather than being taken
          // up again at once, which would spin on it.
          read_failed = true;
        }
        break;
      }
      after = item.id;
      const bool received = item.state == model::kStateReceived;
      // Whatever else the lane holds is handled after the batches before it.
      if (!received) commit();
      if (!loaded || *loaded != item.version_id) {
        drain_window();
        discard_sender();
        base::Result<model::Version> v = queue_->Version(item.version_id);
        if (!v.ok()) {
          commit();
          Fail(v.error(), true, item);
          continue;
        }
        version = std::make_shared<const model::Version>(std::move(v).value());
        loaded = item.version_id;
        send_window = 1;
      }

      if (received) {
        Staged& s = staged.emplace_back();
        s.item = std::move(item);
        item = model::Item();
        staged_bytes += static_cast<int64_t>(s.item.payload.size());
        s.done = transforms.Run([this, &s, v = version] {
          s.err = Outputs(s.item, *v, &s.outputs, &s.dropped);
          if (!s.err.ok()) s.outputs.clear();
          std::string().swap(s.item.payload);
        });
        if (staged_bytes >= kStagedBytes) commit();
        continue;
      }

      if (!lane.destination_id.empty() && !sender) {
        base::Result<model::Destination> dest =
            version->Target(lane.destination_id);
        if (!dest.ok()) {
          Fail(dest.error(), true, item);
          continue;
        }
        // A kind whose writes may arrive in any order takes a window; others
        // get their bodies one at a time, in the lane's order.
        send_window = destination::SendWindow(*dest);
        if (destination::NeedsSender(*dest)) {
          base::Result<std::shared_ptr<Delivery::Sender>> s =
              delivery_->SenderFor(lane, item.version_id, *dest);
          if (!s.ok()) {
            Fail(s.error(), true, item);
            continue;
          }
          sender = std::move(s).value();
        }
      }

      if (send_window > 1) {
        InFlight& f = window.emplace_back();
        f.item = WithoutPayload(&item);
        auto branch = std::make_shared<model::Item>(std::move(item));
        item = model::Item();
        f.done = sends.Run([this, &ctx, &f, branch, v = version, s = sender] {
          f.err = delivery_->SendDeferred(ctx, s.get(), *branch, *v, &f.ack);
        });
        if (window.size() >= static_cast<size_t>(send_window)) settle_oldest();
        continue;
      }
      std::future<Error> ack;
      if (Error err =
              delivery_->SendDeferred(ctx, sender.get(), item, *version, &ack);
          !err.ok()) {
        // A sender that failed once is never used again.
        discard_sender();
        Fail(err, PermanentSendError(err), item);
      } else if (ack.valid()) {
        acks.push_back({WithoutPayload(&item), std::move(ack)});
      }
    }
    commit();
    drain_window();
    bool held = SettleAcks(&earlier);
    held = SettleAnswered(&acks) && held;
    if (!held) discard_sender();
    if (acks.empty() || read == 0 || read_failed || ctx.Done()) break;
    earlier = std::move(acks);
    acks.clear();
  }
  if (!SettleAcks(&acks)) discard_sender();
  if (sender) delivery_->ReleaseSender(lane, sender);
  return !read_failed;
}

bool Engine::SettleAcks(std::vector<PendingAck>* pending) {
  bool held = true;
  for (PendingAck& p : *pending) {
    const Error err = p.done.get();
    if (err.ok()) continue;
    held = false;
    Fail(err, PermanentSendError(err), p.item);
  }
  pending->clear();
  return held;
}

bool Engine::SettleAnswered(std::vector<PendingAck>* pending) {
  size_t answered = 0;
  while (answered < pending->size() &&
         (*pending)[answered].done.wait_for(std::chrono::seconds(0)) ==
             std::future_status::ready) {
    ++answered;
  }
  std::vector<PendingAck> settled(
      std::make_move_iterator(pending->begin()),
      std::make_move_iterator(pending->begin() +
                              static_cast<ptrdiff_t>(answered)));
  pending->erase(pending->begin(),
                 pending->begin() + static_cast<ptrdiff_t>(answered));
  return SettleAcks(&settled);
}

void Engine::CommitStaged(std::deque<Staged>* staged) {
  for (Staged& s : *staged) s.done.wait();
  std::vector<store::TransformInput> inputs;
  std::vector<Staged*> sent;
  for (Staged& s : *staged) {
    if (!s.err.ok()) continue;
    inputs.push_back({&s.item, s.outputs, s.dropped});
    sent.push_back(&s);
  }
  if (!inputs.empty()) {
    std::vector<Error> results = queue_->TransformMany(inputs);
    for (size_t i = 0; i < sent.size(); ++i) {
      sent[i]->err = i < results.size()
                         ? std::move(results[i])
                         : Error::New("transform: no result for the item");
    }
  }
  for (const Staged& s : *staged) {
    if (!s.err.ok()) Fail(s.err, !base::Is(s.err, store::ErrQueueFull), s.item);
  }
  staged->clear();
}

void Engine::Fail(const Error& err, bool permanent, const model::Item& item) {
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(
      RetryDelay(err, item.attempts));
  // Admitted before the item moves, so whoever sees it on the failure list
  // finds it already counted.
  std::optional<uint64_t> held;
  if (permanent) held = failure_log_.Admit(item.flow_id);
  if (Error e = queue_->Retry(item, err.message(), delay, permanent); !e.ok()) {
    if (auto skipped = log_throttle_.Admit("transition\x1f" + item.flow_id +
                                           "\x1f" + e.message())) {
      log_.Error("queue transition", {{"flow", item.flow_id},
                                      {"item", item.id},
                                      {"error", e},
                                      {"suppressed", *skipped}});
    }
    return;
  }
  // Nothing retries an item on the failure list; without this line a flow
  // whose every batch fails would look healthy from the log.
  if (held) {
    log_.Warn("batch moved to the failure list",
              {{"flow", item.flow_id},
               {"destination", item.destination_id},
               {"error", err},
               {"suppressed", *held}});
  }
}

void Engine::Close() {
  delivery_->Close();
  client_->CloseIdleConnections();
}

}  // namespace quorvane::engine
