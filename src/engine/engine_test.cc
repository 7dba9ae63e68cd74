/*
 * Tests the engine against in-memory fakes of the queue and the delivery step, with time moved by
 * hand, and the retry delay as a plain function. A test fills the fake queue, sets errors or a
 * send function, starts `Engine::Run` on its own thread, waits for a recorded state and compares
 * the records. Both fakes keep their state under one global monitor and signal it as the engine
 * calls in, so one wait can combine conditions on both. Code holding that lock must not call a
 * method that takes it. Adding an item wakes nobody: items go in before the start, or a tick or
 * `NotifyQueue` must follow.
 */
#include "src/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/destination/error.h"
#include "src/destination/kind.h"
#include "src/store/errors.h"
#include "src/testing/fake_clock.h"
#include "src/testing/poll.h"

namespace quorvane::engine {
namespace {

using base::Error;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One lock and condition for the fakes, so a test can wait for any state.
// Tests run one at a time, so one monitor serves them all.
struct Monitor {
  base::Mutex mu;
  base::CondVar cv;

  // Waits (at most a minute of real time) until `done` holds under `mu`.
  template <typename F>
  bool WaitUntil(F done) QV_EXCLUDES(mu) {
    // `done` is evaluated with the lock held, so it may read the guarded fields directly but must
    // not call a locking method of the fakes. The result is false when the minute runs out first.
    base::MutexLock lock(&mu);
    return cv.WaitFor(&mu, std::chrono::minutes(1), done);
  }
};
Monitor g_monitor;

// The queue of a store, in memory: lanes of items, head first.
class FakeQueue final : public Queue {
 public:
  // The arguments of one successful `Retry` call, kept so that tests can check the message, delay
  // and permanence the engine decided on.
  struct Retried {
    int64_t id = 0;
    std::string message;
    milliseconds delay{0};
    bool permanent = false;
  };

  FakeQueue() = default;

  // Neither signals the monitor nor wakes the scan loop. An item added while the engine runs is
  // found at the next tick or after `NotifyQueue`.
  void Add(model::Item item) QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    AddLocked(std::move(item));
  }
  void AddVersion(int64_t id, model::Version v) QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    versions_[id] = std::move(v);
  }
  // Takes a delivered item out, as the store's acknowledgement does.
  void Ack(int64_t id) QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    RemoveLocked(id);
    // Counts the call even if no lane held the ID, so a branch acknowledged twice shows up as a
    // count that is too high.
    ++acked_;
    g_monitor.cv.SignalAll();
  }

  // Reports the lanes that hold items, ordered by the ID of their first item and cut at 256. An
  // item whose acknowledgement is pending still counts as a head here, although `NextOutputAfter`
  // passes over it.
  base::Result<std::vector<store::Work>> QueueWork() override
      QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    // Counted before the error check and in the same locked section, so a test that sees the count
    // knows which `scan_error_` that scan returned, and may then change it.
    ++scans_;
    g_monitor.cv.SignalAll();
    if (!scan_error_.ok()) return scan_error_;
    std::vector<std::pair<int64_t, store::Work>> heads;
    for (const auto& [lane, items] : lanes_) {
      // `RemoveLocked` leaves emptied lanes in the map, and `front` on an empty deque is
      // undefined, so they are skipped.
      if (!items.empty()) heads.emplace_back(items.front().id, lane);
    }
    std::sort(heads.begin(), heads.end());
    std::vector<store::Work> out;
    for (auto& h : heads) out.push_back(h.second);
    if (out.size() > 256) out.resize(256);
    return out;
  }
  Error NextOutput(const store::Work& lane, model::Item* item) override
      QV_EXCLUDES(g_monitor.mu) {
    // The IDs the tests use start at 1, so 0 excludes no item.
    return NextOutputAfter(lane, 0, item);
  }
  Error NextOutputAfter(const store::Work& lane, int64_t after_id,
                        model::Item* item) override QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    // Failed reads count as well; a test can wait for the first failing read, and zero proves that
    // no lane worker looked at a lane.
    ++reads_;
    g_monitor.cv.SignalAll();
    if (!read_error_.ok()) return read_error_;
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return store::ErrNotFound;
    for (const model::Item& i : it->second) {
      // As the store, passes over items being acknowledged.
      if (i.id <= after_id || acking_.contains(i.id)) continue;
      *item = i;
      return {};
    }
    return store::ErrNotFound;
  }
  base::Result<model::Version> Version(int64_t id) override
      QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    auto it = versions_.find(id);
    if (it == versions_.end()) return store::ErrNotFound;
    return it->second;
  }
  Error Transform(const model::Item& input,
                  const std::vector<store::TransformOutput>& outputs,
                  int64_t dropped) override QV_EXCLUDES(g_monitor.mu) {
    // Going through `TransformMany` means that a single transform also leaves an entry in
    // `batches_`, of size 1. A test that checks `batches_` therefore sees how the engine grouped
    // its inputs.
    const store::TransformInput one[] = {{&input, outputs, dropped}};
    return TransformMany(one).front();
  }
  std::vector<Error> TransformMany(
      std::span<const store::TransformInput> inputs) override
      QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    g_monitor.cv.SignalAll();
    // Records the size of the call before any input is judged, so refused inputs are included.
    batches_.push_back(inputs.size());
    std::vector<Error> out;
    for (const store::TransformInput& in : inputs) {
      // Each input is settled on its own: a refused one does not stop those after it, and the
      // results keep the order of the inputs.
      out.push_back(TransformLocked(*in.input, in.outputs, in.dropped));
    }
    // The new branches belong to other lanes than the input, so the scan loop has to look again.
    // Without this the branches would wait for a tick, which a test with a standing clock never
    // gives.
    wake_.Notify();
    return out;
  }
  Error TransformLocked(const model::Item& input,
                        std::span<const store::TransformOutput> outputs,
                        int64_t dropped) QV_REQUIRES(g_monitor.mu) {
    // `transform_error_` refuses every input, `refused_` single ones. Both return before the input
    // is removed, so it stays in its lane until the engine's `Retry` takes it out.
    if (!transform_error_.ok()) return transform_error_;
    if (refused_.contains(input.id)) return store::ErrQueueFull;
    RemoveLocked(input.id);
    transforms_.push_back({input.id, outputs.size(), dropped});
    for (const store::TransformOutput& out : outputs) {
      model::Item item = input;
      // Branches are numbered in the order they are committed, after the highest ID seen so far.
      // With items 1 to 6 added and inputs 1, 5 and 6 accepted, one output each, the branches
      // become 7, 8 and 9.
      item.id = ++last_id_;
      item.state = std::string(model::kStateReady);
      // A branch starts its own count of attempts; those of the received item are not carried over
      // into its retry delay.
      item.attempts = 0;
      item.category = out.category;
      item.destination_id = out.destination_id;
      item.payload = out.payload.value_or("");
      AddLocked(std::move(item));
    }
    return {};
  }
  Error Retry(const model::Item& item, std::string_view message,
              milliseconds delay, bool permanent) override
      QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    g_monitor.cv.SignalAll();
    // As the store, a failed acknowledgement's item is hidden until here.
    acking_.erase(item.id);
    // With this error set the item stays in its lane and nothing is recorded. As it has already
    // left `acking_`, it can be read again.
    if (!retry_error_.ok()) return retry_error_;
    // Not due again within the test.
    RemoveLocked(item.id);
    retried_.push_back({item.id, std::string(message), delay, permanent});
    return {};
  }
  Error Sent(const model::Item& item, int64_t, std::string_view) override
      QV_EXCLUDES(g_monitor.mu) {
    Ack(item.id);
    return {};
  }
  // Held until the test answers them with AnswerAcks.
  std::future<Error> SentAsync(const model::Item& item, int64_t,
                               std::string_view) override
      QV_EXCLUDES(g_monitor.mu) {
    // The item stays in its lane, hidden from reads by `acking_`, until `AnswerAcks` or `Retry`
    // settles it. This opens the gap between a send and its durable acknowledgement for as long as
    // a test needs.
    base::MutexLock lock(&g_monitor.mu);
    handed_.push_back(item.id);
    acking_.insert(item.id);
    g_monitor.cv.SignalAll();
    // The promise is moved into `held_` before its future is taken; the future refers to the
    // promise's shared state, so later moves of the vector's elements do not disturb it.
    return held_.emplace_back(item.id, std::promise<Error>())
        .second.get_future();
  }
  // Answers the held acknowledgements: those in `ack_errors_` with their
  // error, the others by taking the item out. As the store, a failed one
  // stays hidden from reading on until it is retried.
  void AnswerAcks() QV_EXCLUDES(g_monitor.mu) {
    // Takes the held promises and a copy of the errors under the lock and answers them after
    // releasing it, because `Ack` takes the lock itself. Acknowledgements handed over after the
    // swap wait for the next call.
    std::vector<std::pair<int64_t, std::promise<Error>>> held;
    std::map<int64_t, Error> errors;
    {
      base::MutexLock lock(&g_monitor.mu);
      held.swap(held_);
      errors = ack_errors_;
    }
    for (auto& [id, done] : held) {
      auto err = errors.find(id);
      if (err == errors.end()) {
        // The item leaves its lane before its ID leaves `acking_`. In the other order a read
        // between the two steps could return a branch that was already delivered, and it would be
        // sent twice.
        Ack(id);
        base::MutexLock lock(&g_monitor.mu);
        acking_.erase(id);
      }
      // Answered last, so a lane worker that wakes on the future finds the queue already updated.
      // An error travels as the future's value, not as an exception.
      done.set_value(err == errors.end() ? Error() : err->second);
    }
  }
  base::WakeSignal& QueueReady() override { return wake_; }
  void NotifyQueue() override { wake_.Notify(); }

  struct Transformed {
    int64_t id;
    size_t outputs;
    int64_t dropped;
  };

  // Read under g_monitor.mu.
  std::vector<Retried> retried_ QV_GUARDED_BY(g_monitor.mu);
  std::vector<Transformed> transforms_ QV_GUARDED_BY(g_monitor.mu);
  // Inputs handed to each store transform call.
  std::vector<size_t> batches_ QV_GUARDED_BY(g_monitor.mu);
  // Inputs the store refuses as over the quota.
  std::set<int64_t> refused_ QV_GUARDED_BY(g_monitor.mu);
  int scans_ QV_GUARDED_BY(g_monitor.mu) = 0;
  int reads_ QV_GUARDED_BY(g_monitor.mu) = 0;
  int acked_ QV_GUARDED_BY(g_monitor.mu) = 0;
  // Items whose acknowledgement was handed over, in order.
  std::vector<int64_t> handed_ QV_GUARDED_BY(g_monitor.mu);
  // Of those, the ones not yet answered.
  std::set<int64_t> acking_ QV_GUARDED_BY(g_monitor.mu);
  // Errors by item ID, read when `AnswerAcks` runs and not when the branch is handed over.
  std::map<int64_t, Error> ack_errors_ QV_GUARDED_BY(g_monitor.mu);
  // The four errors below stay in force for every call until a test clears them; an OK error means
  // normal behaviour.
  Error scan_error_ QV_GUARDED_BY(g_monitor.mu);
  Error read_error_ QV_GUARDED_BY(g_monitor.mu);
  Error transform_error_ QV_GUARDED_BY(g_monitor.mu);
  Error retry_error_ QV_GUARDED_BY(g_monitor.mu);

  // Counts the items still in a lane, with those whose acknowledgement is pending. Zero means that
  // each one was acknowledged, transformed or recorded as a failure.
  size_t PendingLocked() const QV_REQUIRES(g_monitor.mu) {
    size_t n = 0;
    for (const auto& [lane, items] : lanes_) n += items.size();
    return n;
  }

 private:
  void AddLocked(model::Item item) QV_REQUIRES(g_monitor.mu) {
    // Keeps the counter at the highest ID added, so branches numbered later cannot collide with
    // items a test numbered by hand.
    last_id_ = std::max(last_id_, item.id);
    // The key copies the two IDs out of the item; the move happens only inside `push_back`. Items
    // are read in the order they are added, so tests add ascending IDs within a lane.
    lanes_[store::Work{item.flow_id, item.destination_id}].push_back(
        std::move(item));
  }
  // Searches all lanes, since callers know just the ID. An unknown ID changes nothing.
  void RemoveLocked(int64_t id) QV_REQUIRES(g_monitor.mu) {
    for (auto& [lane, items] : lanes_) {
      auto it = std::find_if(items.begin(), items.end(),
                             [id](const model::Item& i) { return i.id == id; });
      if (it != items.end()) {
        items.erase(it);
        return;
      }
    }
  }

  base::WakeSignal wake_;
  std::vector<std::pair<int64_t, std::promise<Error>>> held_
      QV_GUARDED_BY(g_monitor.mu);
  std::map<store::Work, std::deque<model::Item>> lanes_
      QV_GUARDED_BY(g_monitor.mu);
  std::map<int64_t, model::Version> versions_ QV_GUARDED_BY(g_monitor.mu);
  int64_t last_id_ QV_GUARDED_BY(g_monitor.mu) = 0;
};

// The delivery step, recording what the lane workers ask of it.
class FakeDelivery final : public Delivery {
 public:
  struct FakeSender final : Sender {
    explicit FakeSender(std::string n) : name(std::move(n)) {}
    std::string name;  // the destination and a count per lane
  };
  // What a send does; the default acknowledges the item.
  using SendFn = std::function<Error(const base::Context&, const model::Item&)>;

  explicit FakeDelivery(FakeQueue* q) : q_(q) {}

  base::Result<std::shared_ptr<Sender>> SenderFor(
      const store::Work& lane, int64_t version_id,
      const model::Destination& d) override QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    g_monitor.cv.SignalAll();
    // An error leaves neither an event nor a count, so the next sender that is built still gets
    // the next number.
    if (!sender_error_.ok()) return sender_error_;
    // Builds a new sender on each call and caches none, so the number in the name counts how often
    // the lane asked. Lane `d` gets `d1`, then `d2`; lane `g2` gets `g21` first.
    auto s = std::make_shared<FakeSender>(lane.destination_id +
                                          std::to_string(++senders_[lane]));
    events_.push_back("for " + lane.destination_id + " v" +
                      std::to_string(version_id) + " " + d.id + " -> " +
                      s->name);
    return std::shared_ptr<Sender>(s);
  }
  // Only recorded: the sender is not kept for reuse, so the next pass of the lane shows up with a
  // higher number.
  void ReleaseSender(const store::Work&,
                     const std::shared_ptr<Sender>& s) override
      QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    events_.push_back("release " + Name(s.get()));
    g_monitor.cv.SignalAll();
  }
  void DiscardSender(const store::Work&, std::shared_ptr<Sender> s) override
      QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    events_.push_back("discard " + Name(s.get()));
    g_monitor.cv.SignalAll();
  }
  Error SendWith(const base::Context& ctx, Sender* s, const model::Item& item,
                 const model::Version&) override QV_EXCLUDES(g_monitor.mu) {
    return Send(ctx, s, item, nullptr);
  }
  Error SendDeferred(const base::Context& ctx, Sender* s,
                     const model::Item& item, const model::Version& v,
                     std::future<Error>* ack) override
      QV_EXCLUDES(g_monitor.mu) {
    bool defer = false;
    {
      base::MutexLock lock(&g_monitor.mu);
      // Read in a scope of its own because `Send` takes the same lock again.
      defer = defer_acks_;
    }
    return defer ? Send(ctx, s, item, ack) : SendWith(ctx, s, item, v);
  }
  void Close() override QV_EXCLUDES(g_monitor.mu) {
    base::MutexLock lock(&g_monitor.mu);
    events_.push_back("close");
    ++closes_;
    g_monitor.cv.SignalAll();
  }

  // Runs without the monitor held, so it may block or take the lock. When it is set and
  // `defer_acks_` is false, a successful function must call `FakeQueue::Ack` itself, or the item
  // stays in its lane and is sent again in a later pass.
  SendFn send_ QV_GUARDED_BY(g_monitor.mu);
  // Acknowledgements go to the queue's SentAsync.
  bool defer_acks_ QV_GUARDED_BY(g_monitor.mu) = false;
  Error sender_error_ QV_GUARDED_BY(g_monitor.mu);
  std::vector<std::string> events_ QV_GUARDED_BY(g_monitor.mu);
  int in_flight_ QV_GUARDED_BY(g_monitor.mu) = 0;
  int max_in_flight_ QV_GUARDED_BY(g_monitor.mu) = 0;
  // Counts finished sends, failed ones included. It rises after the acknowledgement was made or
  // handed over, so a wait on it also covers that step.
  int sent_ QV_GUARDED_BY(g_monitor.mu) = 0;
  int closes_ QV_GUARDED_BY(g_monitor.mu) = 0;

 private:
  static std::string Name(const Sender* s) {
    if (s == nullptr) return "none";
    // The cast holds because `SenderFor` is the one source of senders here and it makes nothing
    // but `FakeSender`. Null stands for a lane that needs no sender.
    return static_cast<const FakeSender*>(s)->name;
  }
  // Without `ack` a successful send acknowledges at once.
  Error Send(const base::Context& ctx, Sender* s, const model::Item& item,
             std::future<Error>* ack) QV_EXCLUDES(g_monitor.mu) {
    SendFn fn;
    {
      base::MutexLock lock(&g_monitor.mu);
      events_.push_back("send " + std::to_string(item.id) + " " + Name(s));
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      // Copied under the lock and called after its release: a blocking function would otherwise
      // stop every other send and the test's own waits.
      fn = send_;
      g_monitor.cv.SignalAll();
    }
    Error err = fn ? fn(ctx, item) : Error();
    if (ack != nullptr) {
      // A failed send leaves `*ack` empty, which tells the engine that there is no acknowledgement
      // to wait for and that the returned error decides.
      if (err.ok()) *ack = q_->SentAsync(item, 1, item.destination_id);
    } else if (!fn) {
      q_->Ack(item.id);
    }
    base::MutexLock lock(&g_monitor.mu);
    --in_flight_;
    ++sent_;
    g_monitor.cv.SignalAll();
    return err;
  }

  FakeQueue* const q_;
  std::map<store::Work, int> senders_ QV_GUARDED_BY(g_monitor.mu);
};

model::Destination Dest(std::string id, std::string type = "http") {
  model::Destination d;
  d.id = std::move(id);
  d.name = d.id;
  d.type = std::move(type);
  return d;
}

// Builds a published version that holds the given destinations by ID. The flow ID stays `f` even
// where items name other flows; tests of received batches set the flow's `destination_ids`
// themselves.
model::Version VersionWith(std::vector<model::Destination> dests) {
  model::Version v;
  v.flow.id = "f";
  for (model::Destination& d : dests) {
    std::string id = d.id;
    v.destinations[id] = std::move(d);
  }
  return v;
}

// An item ready for delivery, published in version 1 and never attempted unless stated. An empty
// `dest` puts it in the flow's input lane, where its ready state still makes it a branch and not a
// batch to transform.
model::Item Branch(int64_t id, std::string flow, std::string dest,
                   int64_t version = 1, int64_t attempts = 0) {
  model::Item item;
  item.id = id;
  item.flow_id = std::move(flow);
  item.destination_id = std::move(dest);
  item.version_id = version;
  item.state = std::string(model::kStateReady);
  item.category = "logging";
  item.attempts = attempts;
  return item;
}

// Owns the fakes, the clock, the log and the thread that runs the engine. `engine_` is declared
// after what it points to and so is destroyed before it; the log's lock and lines likewise outlive
// `logger_`, whose sink writes to them.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : delivery_(&queue_),
        logger_(base::LogLevel::kInfo, [this](std::string_view line) {
          // The log has its own lock, apart from the monitor, so `Logged` must be polled or called
          // after `Stop`; waiting on the monitor does not cover it.
          base::MutexLock lock(&log_mu_);
          log_.emplace_back(line);
        }) {}
  // Joins the engine's thread before any member goes away. A joinable `std::thread` at destruction
  // would end the process, also when a failed assertion left the test early.
  ~EngineTest() override { Stop(); }

  void Start() {
    engine_ = std::make_unique<Engine>(&queue_, Options{.clock = &clock_,
                                                        .logger = &logger_,
                                                        .delivery = &delivery_,
                                                        .pipeline = {}});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is captured by copy, since the local one ends with this function while `Run`
    // goes on using it.
    runner_ = std::thread([this, ctx = ctx] { engine_->Run(ctx); });
  }
  void Stop() {
    // Makes a second call harmless, so a test may stop the engine itself and the destructor may
    // call again.
    if (!runner_.joinable()) return;
    cancel_();
    // After this `Run` has returned: workers are joined, the senders are closed, and the records
    // and the log no longer change.
    runner_.join();
  }
  template <typename F>
  void WaitUntil(F done) {
    // A failed `ASSERT` returns from this helper only; the calling test runs on and its later
    // checks may fail too.
    ASSERT_TRUE(g_monitor.WaitUntil(done)) << "timed out";
  }
  // Moves the clock a scan interval at a time until `done` holds.
  template <typename F>
  void TickUntil(F done) {
    // At most 1200 steps of 50 ms, a minute of real time, during which the fake clock moves up to
    // 360 seconds. The short wait after each step gives the engine's threads time to act on the
    // tick.
    for (int i = 0; i < 1200; ++i) {
      clock_.Advance(kScanInterval);
      base::MutexLock lock(&g_monitor.mu);
      if (g_monitor.cv.WaitFor(&g_monitor.mu, milliseconds(50), done)) return;
    }
    FAIL() << "timed out";
  }
  std::vector<std::string> Logged() {
    base::MutexLock lock(&log_mu_);
    return log_;
  }

  FakeQueue queue_;
  FakeDelivery delivery_;
  testing::FakeClock clock_;
  base::Mutex log_mu_;
  std::vector<std::string> log_ QV_GUARDED_BY(log_mu_);
  base::Logger logger_;
  std::unique_ptr<Engine> engine_;
  std::thread runner_;
  base::CancelFunc cancel_;
};

TEST(RetryDelayTest, AttemptsAuthenticationAndRetryAfter) {
  auto delivery = [](bool auth, std::chrono::nanoseconds after) {
    // Wrapped once, so the cases also check that `RetryDelay` finds a delivery error below another
    // error.
    return base::Error::Wrapf(
        "send", destination::NewError(
                    {.message = "x", .auth = auth, .retry_after = after}));
  };
  const Error plain = Error::New("connection refused");
  struct Case {
    const char* label;
    Error err;
    int64_t attempts;
    std::chrono::nanoseconds want;
  };
  // The base is 2^min(attempts, 8) seconds: 0 attempts give 1, 7 give 128, and 8 or 20 give 256. A
  // retry-after counts only when larger: 3 seconds beat the 1 of the first failure but not the 16
  // after 4 attempts, and 900 beat the 300 of a refused login.
  const Case cases[] = {
      {"first failure", plain, 0, seconds(1)},
      {"second", plain, 1, seconds(2)},
      {"eighth", plain, 7, seconds(128)},
      {"ninth", plain, 8, seconds(256)},
      {"many", plain, 20, seconds(256)},
      {"authentication", delivery(true, {}), 0, seconds(300)},
      {"authentication late", delivery(true, {}), 20, seconds(300)},
      {"larger retry-after", delivery(false, seconds(600)), 3, seconds(600)},
      {"retry-after on the first failure", delivery(false, seconds(3)), 0,
       seconds(3)},
      {"smaller retry-after", delivery(false, seconds(3)), 4, seconds(16)},
      {"retry-after over authentication", delivery(true, seconds(900)), 0,
       seconds(900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RetryDelay(c.err, c.attempts), c.want);
  }
}

TEST_F(EngineTest, EmptyQueueIsScannedEveryTick) {
  Start();
  // The first scan comes with the start, before any tick. The counts can be waited for exactly
  // because an empty queue has no pass that would wake the loop in between.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) { return queue_.scans_ == 1; });
  clock_.Advance(milliseconds(299));
  // 299 ms and 1 ms together make one scan interval, so the second scan falls due here.
  clock_.Advance(milliseconds(1));
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) { return queue_.scans_ == 2; });
  clock_.Advance(milliseconds(300));
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) { return queue_.scans_ == 3; });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  EXPECT_EQ(queue_.reads_, 0);  // no worker started
  EXPECT_EQ(delivery_.closes_, 1);
}

TEST_F(EngineTest, AtMost32LanesRunAtOnce) {
  // The branches lie in input lanes and need no sender, so the version can do without
  // destinations. Forty flows give forty lanes, eight more than there are workers.
  queue_.AddVersion(1, VersionWith({}));
  for (int i = 0; i < 40; ++i) {
    queue_.Add(Branch(i + 1, "f" + std::to_string(i), ""));
  }
  // Read and written under the monitor's lock; the sends wait on the same condition that the test
  // signals.
  bool open = false;
  {
    base::MutexLock lock(&g_monitor.mu);
    delivery_.send_ = [&](const base::Context&, const model::Item& item) {
      {
        base::MutexLock lock(&g_monitor.mu);
        g_monitor.cv.WaitFor(&g_monitor.mu, std::chrono::minutes(1),
                             [&]() QV_REQUIRES(g_monitor.mu) { return open; });
      }
      // With a send function set the fake does not acknowledge by itself; without this the branch
      // would stay due and the count of 40 would not be exact.
      queue_.Ack(item.id);
      return Error();
    };
  }
  Start();
  // The blocked sends hold all 32 slots while eight lanes wait. Once opened, those eight take
  // freed slots, and the maximum checked at the end shows that no 33rd send ever overlapped.
  WaitUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return delivery_.in_flight_ == 32; });
  {
    base::MutexLock lock(&g_monitor.mu);
    open = true;
    g_monitor.cv.SignalAll();
  }
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) { return delivery_.sent_ == 40; });
  base::MutexLock lock(&g_monitor.mu);
  EXPECT_EQ(delivery_.max_in_flight_, 32);
  EXPECT_EQ(queue_.acked_, 40);
}

TEST_F(EngineTest, PassesHandleAtMost64Items) {
  queue_.AddVersion(1, VersionWith({Dest("d")}));
  for (int i = 1; i <= 100; ++i) queue_.Add(Branch(i, "f", "d"));
  Start();
  // No tick: the worker's own wake-up starts the second pass.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) { return queue_.acked_ == 100; });
  // The last release follows the last acknowledgement, so it needs a wait of its own before the
  // events are counted.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return delivery_.events_.back() == "release d2";
  });
  base::MutexLock lock(&g_monitor.mu);
  const std::vector<std::string>& ev = delivery_.events_;
  // The first pass gives 1 + 64 + 1 = 66 events, at 0 to 65; the second takes the other 36 items
  // and gives 1 + 36 + 1 = 38. Together that is 104, with item 65 at index 67 and item 100 at
  // index 102.
  ASSERT_EQ(ev.size(), 104u);
  EXPECT_EQ(ev[0], "for d v1 d -> d1");
  EXPECT_EQ(ev[1], "send 1 d1");
  EXPECT_EQ(ev[64], "send 64 d1");
  EXPECT_EQ(ev[65], "release d1");
  EXPECT_EQ(ev[66], "for d v1 d -> d2");
  EXPECT_EQ(ev[67], "send 65 d2");
  EXPECT_EQ(ev[102], "send 100 d2");
  EXPECT_EQ(ev[103], "release d2");
}

TEST_F(EngineTest, ItemsFailAndTheLaneGoesOn) {
  model::Version v = VersionWith({Dest("d"), Dest("g", "vossmere")});
  v.destinations["g2"] = Dest("g2", "");
  v.destinations["g2"].config.Set("timeout_seconds",
                                  base::json::Value(int64_t{5}));
  queue_.AddVersion(1, v);
  // The same content under a second ID: the change of version alone must make the lane replace its
  // sender.
  queue_.AddVersion(2, v);
  // Lane d: a lost version, then two versions in a row.
  queue_.Add(Branch(1, "f", "d", /*version=*/9));
  queue_.Add(Branch(2, "f", "d", 1));
  queue_.Add(Branch(3, "f", "d", 2));
  // Gateway lanes: without settings no sender, with settings one.
  queue_.Add(Branch(4, "f", "g"));
  queue_.Add(Branch(5, "f", "g2"));
  // A lane whose destination the version does not hold.
  queue_.Add(Branch(6, "f", "gone"));
  // The input lane's branches take no sender here.
  queue_.Add(Branch(7, "f", ""));
  Start();
  // Items 2, 3, 4, 5 and 7 are delivered; 1 and 6 fail. Each failure leaves its lane free to go
  // on.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return queue_.acked_ == 5 && queue_.retried_.size() == 2;
  });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  // Lanes finish in any order, so the records are looked up by item ID and not by position.
  std::map<int64_t, FakeQueue::Retried> retried;
  for (const auto& r : queue_.retried_) retried[r.id] = r;
  EXPECT_EQ(retried[1].message, "记录不存在");
  // Version 9 was never added, so the fake answers `store::ErrNotFound`. Waiting cannot bring the
  // version back, so the item fails for good.
  EXPECT_TRUE(retried[1].permanent);
  EXPECT_EQ(retried[6].message, R"(Destination "gone" 在已发布版本中不存在)");
  EXPECT_TRUE(retried[6].permanent);

  // Other lanes' events may stand between the wanted ones, since lanes run side by side. The
  // search goes on from the last match, so the wanted strings must differ from their neighbours.
  auto has = [&](const std::vector<std::string>& want)
                 QV_REQUIRES(g_monitor.mu) {
                   // `want` appears in this order among the events.
                   auto it = delivery_.events_.begin();
                   for (const std::string& w : want) {
                     it = std::find(it, delivery_.events_.end(), w);
                     if (it == delivery_.events_.end()) return false;
                   }
                   return true;
                 };
  EXPECT_TRUE(has({"for d v1 d -> d1", "send 2 d1", "discard d1",
                   "for d v2 d -> d2", "send 3 d2", "release d2"}))
      << ::testing::PrintToString(delivery_.events_);
  auto count = [&](std::string_view prefix) QV_REQUIRES(g_monitor.mu) {
    return std::count_if(
        delivery_.events_.begin(), delivery_.events_.end(),
        [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has({"send 4 none"}));
  EXPECT_TRUE(has({"send 7 none"}));
  EXPECT_TRUE(has({"for g2 v1 g2 -> g21", "send 5 g21", "release g21"}));
  // The space after `g` matters: without it the events of lane `g2` would be counted too.
  EXPECT_EQ(count("for g "), 0);
  EXPECT_EQ(delivery_.events_.back(), "close");
}

TEST_F(EngineTest, SendFailuresAreClassified) {
  queue_.AddVersion(1, VersionWith({Dest("d")}));
  struct Case {
    int64_t attempts;
    Error err;
    bool permanent;
    milliseconds delay;
  };
  // A permanent failure still carries the computed delay: 3 attempts give 8 seconds, 1 gives 2.
  // The retry-after of 1500 ms replaces the 1 second of a first attempt. A batch that is too large
  // is recognised through its wrapping and fails for good, while a full queue is tried again.
  const std::vector<Case> cases = {
      {0, Error::New("connection reset"), false, seconds(1)},
      {3, destination::NewError({.message = "HTTP 400", .permanent = true}),
       true, seconds(8)},
      {0, destination::NewError({.message = "HTTP 401", .auth = true}), false,
       seconds(300)},
      {0,
       destination::NewError(
           {.message = "HTTP 429", .retry_after = milliseconds(1500)}),
       false, milliseconds(1500)},
      {1, Error::Wrapf("transform", store::ErrBatchTooLarge), true, seconds(2)},
      {2, store::ErrQueueFull, false, seconds(4)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    queue_.Add(
        Branch(static_cast<int64_t>(i) + 1, "f", "d", 1, cases[i].attempts));
  }
  {
    base::MutexLock lock(&g_monitor.mu);
    delivery_.send_ = [&](const base::Context&, const model::Item& item) {
      // Items are numbered from 1 in the order of the cases, so the ID less one is the index.
      // Every case returns an error, so no send has to acknowledge.
      return cases[item.id - 1].err;
    };
  }
  Start();
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return queue_.retried_.size() == cases.size();
  });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  for (const FakeQueue::Retried& r : queue_.retried_) {
    SCOPED_TRACE(r.id);
    const Case& c = cases[r.id - 1];
    EXPECT_EQ(r.message, c.err.message());
    EXPECT_EQ(r.permanent, c.permanent);
    EXPECT_EQ(r.delay, c.delay);
  }
  // Every failed sender was discarded; each item took a fresh one.
  EXPECT_EQ(std::count_if(delivery_.events_.begin(), delivery_.events_.end(),
                          [](const std::string& e) {
                            return e.rfind("discard", 0) == 0;
                          }),
            static_cast<long>(cases.size()));
  // The last item fails as well and its sender is discarded, so the pass ends with none to hand
  // back.
  EXPECT_EQ(std::count_if(delivery_.events_.begin(), delivery_.events_.end(),
                          [](const std::string& e) {
                            return e.rfind("release", 0) == 0;
                          }),
            0);
}

// Items that go to the failure list are logged at warning level, once per
// flow and interval with the number held back since; retried ones are not.
TEST_F(EngineTest, FailuresForGoodAreLoggedOncePerFlowAndInterval) {
  queue_.AddVersion(1, VersionWith({Dest("d"), Dest("e")}));
  const Error refused =
      destination::NewError({.message = "HTTP 400", .permanent = true});
  {
    base::MutexLock lock(&g_monitor.mu);
    delivery_.send_ = [&](const base::Context&, const model::Item& item) {
      // Item 9 fails with a plain error and is due again, so it must not add a warning for flow
      // `h`.
      return item.id == 9 ? Error::New("connection reset") : refused;
    };
  }
  // Flow f: three failures on two lanes; flow g: one; item 9 is retried.
  queue_.Add(Branch(1, "f", "d"));
  queue_.Add(Branch(2, "f", "d"));
  queue_.Add(Branch(3, "f", "e"));
  queue_.Add(Branch(4, "g", "d"));
  queue_.Add(Branch(9, "h", "d"));
  Start();
  WaitUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return queue_.retried_.size() == 5; });
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const std::string& l : Logged()) {
      if (l.find("level=WARN") == std::string::npos) continue;
      // From the message on: the time stamp varies.
      out.push_back(l.substr(l.find("msg=")));
    }
    return out;
  };
  // A lane records the failure before it logs it.
  testing::PollUntil([&] { return warnings().size() >= 2; });
  std::vector<std::string> first = warnings();
  std::sort(first.begin(), first.end());
  ASSERT_EQ(first.size(), 2u) << ::testing::PrintToString(first);
  // The destination is left open: lanes `d` and `e` of flow `f` run side by side, and either may
  // fail first.
  EXPECT_THAT(first[0], ::testing::HasSubstr("flow=f "));
  EXPECT_THAT(first[0], ::testing::HasSubstr("error=\"HTTP 400\""));
  EXPECT_THAT(first[0], ::testing::HasSubstr("suppressed=0"));
  EXPECT_THAT(first[1], ::testing::HasSubstr("flow=g destination=d "));

  // After the interval, the next failure of f says how many were held.
  clock_.Advance(kFailureLogInterval);
  queue_.Add(Branch(5, "f", "d"));
  TickUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return queue_.retried_.size() == 6; });
  Stop();
  const std::vector<std::string> all = warnings();
  ASSERT_EQ(all.size(), 3u) << ::testing::PrintToString(all);
  EXPECT_EQ(all[2],
            "msg=\"batch moved to the failure list\" flow=f destination=d "
            "error=\"HTTP 400\" suppressed=2\n");
}

TEST_F(EngineTest, DeliveryLanesSendOnWhileAcknowledgementsAreWritten) {
  queue_.AddVersion(1, VersionWith({Dest("a"), Dest("b"), Dest("c")}));
  struct Case {
    const char* label;
    std::string dest;
    int64_t first;  // five branches from this ID
    // The lane's events, its sender's name last in each.
    std::vector<std::string> events;
    std::vector<int64_t> handed;
    std::vector<int64_t> retried;
  };
  const Error journal = Error::New("journal write failed");
  const Error refused =
      destination::NewError({.message = "HTTP 400", .permanent = true});
  const Case cases[] = {
      {"all acknowledged",
       "a",
       1,
       {"for a v1 a -> a1", "send 1 a1", "send 2 a1", "send 3 a1", "send 4 a1",
        "send 5 a1", "release a1"},
       {1, 2, 3, 4, 5},
       {}},
      // As when the acknowledgement waited: the item is due again and the
      // sender is not used again.
      {"an acknowledgement fails",
       "b",
       11,
       {"for b v1 b -> b1", "send 11 b1", "send 12 b1", "send 13 b1",
        "send 14 b1", "send 15 b1", "discard b1"},
       {11, 12, 13, 14, 15},
       {13}},
      {"a send fails",
       "c",
       21,
       {"for c v1 c -> c1", "send 21 c1", "send 22 c1", "send 23 c1",
        "discard c1", "for c v1 c -> c2", "send 24 c2", "send 25 c2",
        "release c2"},
       {21, 22, 24, 25},
       {23}},
  };
  size_t handed = 0;
  for (const Case& c : cases) {
    for (int64_t id = c.first; id < c.first + 5; ++id) {
      queue_.Add(Branch(id, "f", c.dest));
    }
    handed += c.handed.size();
  }
  {
    base::MutexLock lock(&g_monitor.mu);
    delivery_.defer_acks_ = true;
    // Branch 13 is sent without error, but its acknowledgement fails later, when `AnswerAcks`
    // runs.
    queue_.ack_errors_[13] = journal;
    delivery_.send_ = [&](const base::Context&, const model::Item& item) {
      return item.id == 23 ? refused : Error();
    };
  }
  Start();
  // Every branch goes out before any acknowledgement is answered, and no
  // lane is left before its acknowledgements are.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return queue_.handed_.size() == handed;
  });
  {
    base::MutexLock lock(&g_monitor.mu);
    EXPECT_EQ(std::count_if(delivery_.events_.begin(), delivery_.events_.end(),
                            [](const std::string& e) {
                              return e.rfind("release", 0) == 0;
                            }),
              0);
  }
  queue_.AnswerAcks();
  // Two releases are expected, `a1` and `c2`: lane `b` discards its sender after the failed
  // acknowledgement. Branches 13 and 23 leave the queue through `Retry`.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return queue_.PendingLocked() == 0 && queue_.retried_.size() == 2 &&
           std::count_if(delivery_.events_.begin(), delivery_.events_.end(),
                         [](const std::string& e) {
                           return e.rfind("release", 0) == 0;
                         }) == 2;
  });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  // Of the 14 handed over, 13 were acknowledged; the one for branch 13 failed.
  EXPECT_EQ(queue_.acked_, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> events;
    for (const std::string& e : delivery_.events_) {
      const std::string sender = e.substr(e.rfind(' ') + 1);
      // The last word of an event names the sender, whose first letter is the lane. `close` has no
      // space and is taken whole, so it would count for lane `c` unless excluded.
      if (e != "close" && sender.starts_with(c.dest)) events.push_back(e);
    }
    EXPECT_EQ(events, c.events);
    std::vector<int64_t> lane_handed;
    for (int64_t id : queue_.handed_) {
      if (id >= c.first && id < c.first + 5) lane_handed.push_back(id);
    }
    EXPECT_EQ(lane_handed, c.handed);
    std::vector<int64_t> retried;
    for (const FakeQueue::Retried& r : queue_.retried_) {
      if (r.id >= c.first && r.id < c.first + 5) {
        retried.push_back(r.id);
        // The refused send is final, while the failed acknowledgement leaves branch 13 due again,
        // although it was already sent once.
        EXPECT_EQ(r.permanent, r.id == 23);
        EXPECT_EQ(r.message, r.id == 23 ? "HTTP 400" : journal.message());
      }
    }
    EXPECT_EQ(retried, c.retried);
  }
}

TEST_F(EngineTest, ALaneSendsItsNextPassWhileThePreviousIsAcknowledged) {
  queue_.AddVersion(1, VersionWith({Dest("a")}));
  // Two full passes and a rest of ten: 2 * 64 + 10 = 138.
  constexpr int64_t kBranches = kPassItems * 2 + 10;
  for (int64_t id = 1; id <= kBranches; ++id) queue_.Add(Branch(id, "f", "a"));
  {
    base::MutexLock lock(&g_monitor.mu);
    delivery_.defer_acks_ = true;
  }
  Start();
  // The second pass goes out while the first one's acknowledgements are
  // held; the third waits for them, and the lane is not left meanwhile.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return queue_.handed_.size() == static_cast<size_t>(kPassItems * 2);
  });
  {
    base::MutexLock lock(&g_monitor.mu);
    EXPECT_EQ(std::count(delivery_.events_.begin(), delivery_.events_.end(),
                         "release a1"),
              0);
  }
  // Answered as they come, every branch goes out exactly once.
  for (int round = 0; round < 3; ++round) {
    queue_.AnswerAcks();
    WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
      // Equal counts mean that whatever is left in the lane has been handed over. The first round
      // answers 128 and waits until the last ten are sent; the second answers those ten. A round
      // that finds nothing held passes at once.
      return queue_.PendingLocked() == queue_.acking_.size();
    });
  }
  WaitUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return queue_.PendingLocked() == 0; });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  EXPECT_EQ(queue_.acked_, kBranches);
  std::vector<int64_t> expected(kBranches);
  std::iota(expected.begin(), expected.end(), 1);
  // Equality with 1 to 138 checks three things at once: none is missing, none was sent twice, and
  // the order is the lane's.
  EXPECT_EQ(queue_.handed_, expected);
  EXPECT_TRUE(queue_.retried_.empty());
}

TEST_F(EngineTest, GatewayLanesKeepAWindowOfSendsInFlight) {
  model::Destination gateway = Dest("g", "vossmere");
  // With a setting the gateway gets a sender, which the checks of taking, discarding and releasing
  // rely on.
  gateway.config.Set("timeout_seconds", base::json::Value(int64_t{5}));
  const int window = destination::SendWindow(gateway);
  // With a window of one the branches would go out singly and the numbers below would not test
  // anything.
  ASSERT_GT(window, 1);
  queue_.AddVersion(1, VersionWith({gateway}));
  // The failure at branch 3 is taken once the window is full; the branches
  // after it fill the rest of the window with the same sender.
  const int64_t kBranches = 2 * window + 4;
  const int64_t kFailed = 3;
  // Outcomes are taken in item order, and each success lets one more branch in before the failure
  // is seen. With a window of 4, branches 1 to 4 start, the outcomes of 1 and 2 let in 5 and 6,
  // and then 3 fails: 4 + 3 - 1 = 6. Branches 7 to 12 take the second sender.
  const int64_t kLastWithFirstSender = window + kFailed - 1;
  for (int64_t id = 1; id <= kBranches; ++id) {
    queue_.Add(Branch(id, "f", "g"));
  }
  const Error refused =
      destination::NewError({.message = "HTTP 400", .permanent = true});
  bool open = false;
  {
    base::MutexLock lock(&g_monitor.mu);
    delivery_.defer_acks_ = true;
    delivery_.send_ = [&](const base::Context&, const model::Item& item) {
      // `WaitUntil` takes the monitor's lock, which works because the fake calls this function
      // after releasing it.
      g_monitor.WaitUntil([&]() QV_REQUIRES(g_monitor.mu) { return open; });
      return item.id == kFailed ? refused : Error();
    };
  }
  Start();
  // Sends wait until opened: the window fills and goes no further.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return delivery_.in_flight_ == window;
  });
  {
    base::MutexLock lock(&g_monitor.mu);
    EXPECT_EQ(delivery_.max_in_flight_, window);
    open = true;
    g_monitor.cv.SignalAll();
  }
  // All branches but the failed one have been sent while no acknowledgement is answered, so
  // neither the window nor the change of sender waits for one.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return static_cast<int64_t>(queue_.handed_.size()) == kBranches - 1 &&
           queue_.retried_.size() == 1;
  });
  queue_.AnswerAcks();
  WaitUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return queue_.PendingLocked() == 0; });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  EXPECT_LE(delivery_.max_in_flight_, window);
  EXPECT_EQ(queue_.acked_, kBranches - 1);
  ASSERT_EQ(queue_.retried_.size(), 1u);
  EXPECT_EQ(queue_.retried_[0].id, kFailed);
  EXPECT_TRUE(queue_.retried_[0].permanent);
  // The branches sent before the failure was taken used the failed sender;
  // it is discarded once they are settled, and the rest take a fresh one.
  std::vector<std::string> senders;
  // Sets, because the sends of a window run on several threads and their events may come in any
  // order; what counts is which sender a branch used.
  std::map<std::string, std::set<int64_t>> sent_with;
  for (const std::string& e : delivery_.events_) {
    if (e.rfind("send ", 0) == 0) {
      const size_t space = e.rfind(' ');
      // For `send 12 g1` the last space is at 7, so 7 - 5 = 2 characters from position 5 give the
      // ID 12.
      sent_with[e.substr(space + 1)].insert(std::stoll(e.substr(5, space - 5)));
    } else if (e != "close") {
      senders.push_back(e);
    }
  }
  EXPECT_EQ(senders,
            (std::vector<std::string>{"for g v1 g -> g1", "discard g1",
                                      "for g v1 g -> g2", "release g2"}));
  std::set<int64_t> first, second;
  for (int64_t id = 1; id <= kBranches; ++id) {
    (id <= kLastWithFirstSender ? first : second).insert(id);
  }
  EXPECT_EQ(sent_with["g1"], first);
  EXPECT_EQ(sent_with["g2"], second);
}

TEST_F(EngineTest, SenderThatCannotBeBuiltFailsTheItem) {
  queue_.AddVersion(1, VersionWith({Dest("d")}));
  queue_.Add(Branch(1, "f", "d"));
  {
    base::MutexLock lock(&g_monitor.mu);
    delivery_.sender_error_ = Error::New("tls_ca: no such file");
  }
  Start();
  WaitUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return queue_.retried_.size() == 1; });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  EXPECT_TRUE(queue_.retried_[0].permanent);
  EXPECT_EQ(queue_.retried_[0].message, "tls_ca: no such file");
  // The branch must fail before the delivery step is asked to send, and not go out without a
  // sender.
  EXPECT_EQ(delivery_.sent_, 0);
}

TEST_F(EngineTest, ReceivedBatchesGoThroughTransform) {
  model::Version v = VersionWith({Dest("d")});
  v.flow.destination_ids = {"d"};
  queue_.AddVersion(1, v);
  auto received = [](int64_t id, int64_t attempts, std::string payload) {
    model::Item item = Branch(id, "f", "", 1, attempts);
    // The received state sends the item through the transform step; `Branch` alone would make it
    // ready for delivery.
    item.state = std::string(model::kStateReceived);
    item.payload = std::move(payload);
    return item;
  };
  const std::string batch =
      R"({"format":"text","category":"","data":"YQpiCg==","received_at":5})";
  queue_.Add(received(1, 0, batch));
  Start();
  // The batch becomes one branch of two points, which is then delivered.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) { return queue_.acked_ == 1; });
  {
    base::MutexLock lock(&g_monitor.mu);
    ASSERT_EQ(queue_.transforms_.size(), 1u);
    EXPECT_EQ(queue_.transforms_[0].outputs, 1u);
    EXPECT_EQ(queue_.transforms_[0].dropped, 0);
    // Set only after the first batch is through, and replaced below once item 10 has been
    // recorded, so each item meets exactly one of the errors.
    queue_.transform_error_ = store::ErrQueueFull;
  }
  queue_.Add(received(10, 3, batch));
  // The clock stands still in this test and `Add` wakes nobody, so without this call the item
  // would not be found.
  queue_.NotifyQueue();
  WaitUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return queue_.retried_.size() == 1; });
  {
    base::MutexLock lock(&g_monitor.mu);
    queue_.transform_error_ = store::ErrBatchTooLarge;
  }
  queue_.Add(received(11, 0, batch));
  queue_.Add(received(12, 0, "not json"));
  queue_.NotifyQueue();
  WaitUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return queue_.retried_.size() == 3; });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  EXPECT_FALSE(queue_.retried_[0].permanent);  // queue full
  // Three earlier attempts give 2^3 = 8 seconds.
  EXPECT_EQ(queue_.retried_[0].delay, seconds(8));
  EXPECT_TRUE(queue_.retried_[1].permanent);  // too large
  EXPECT_EQ(queue_.retried_[1].message,
            "单批输出超过队列容量，请增加容量并重新发布后重放");
  // Item 12 fails in decoding, before the store is asked, yet is recorded after item 11, because
  // failures of a pass are decided in item order.
  EXPECT_TRUE(queue_.retried_[2].permanent);  // not a batch
}

TEST_F(EngineTest, ReceivedBatchesOfAPassAreCommittedTogether) {
  model::Version v = VersionWith({Dest("d")});
  v.flow.destination_ids = {"d"};
  // The script applies to the category `metric`, which only item 3 carries, so the other batches
  // pass without meeting it.
  v.flow.pipelines =
      std::map<std::string, std::string>{{"metric", "http_request()"}};
  queue_.AddVersion(1, v);
  auto received = [](int64_t id, std::string payload) {
    model::Item item = Branch(id, "f", "");
    item.state = std::string(model::kStateReceived);
    item.payload = std::move(payload);
    return item;
  };
  const std::string good =
      R"({"format":"text","category":"","data":"YQpiCg==","received_at":5})";
  const std::string bad_script =
      R"({"format":"text","category":"metric","data":"YQ==","received_at":5})";
  // All six are queued before the start, so a single pass of the input lane reads them together.
  queue_.Add(received(1, good));
  queue_.Add(received(2, "not json"));
  queue_.Add(received(3, bad_script));
  queue_.Add(received(4, good));
  queue_.Add(received(5, good));
  queue_.Add(received(6, good));
  {
    base::MutexLock lock(&g_monitor.mu);
    queue_.refused_ = {4};
  }
  Start();
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return queue_.acked_ == 3 && queue_.retried_.size() == 3;
  });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  // One store call for the pass; the refused input alone stays behind.
  EXPECT_EQ(queue_.batches_, std::vector<size_t>{4});
  std::vector<int64_t> transformed;
  for (const FakeQueue::Transformed& t : queue_.transforms_) {
    transformed.push_back(t.id);
  }
  EXPECT_EQ(transformed, (std::vector<int64_t>{1, 5, 6}));
  // Branches numbered in input order, each delivered.
  std::vector<std::string> sends;
  for (const std::string& e : delivery_.events_) {
    if (e.rfind("send", 0) == 0) sends.push_back(e);
  }
  EXPECT_EQ(sends,
            (std::vector<std::string>{"send 7 d1", "send 8 d1", "send 9 d1"}));
  struct Want {
    int64_t id;
    bool permanent;
    std::string message;  // a part of it
  };
  const Want want[] = {{2, true, "invalid"},
                       {3, true, "unsupported func: `http_request`"},
                       {4, false, "持久队列容量不足"}};
  // The records come in the order 2, 3, 4, though the first two failed in the transform and item 4
  // only in the store.
  ASSERT_EQ(queue_.retried_.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(queue_.retried_[i].id, want[i].id);
    EXPECT_EQ(queue_.retried_[i].permanent, want[i].permanent);
    EXPECT_NE(queue_.retried_[i].message.find(want[i].message),
              std::string::npos)
        << queue_.retried_[i].message;
  }
}

TEST_F(EngineTest, CancellingStopsASendInFlight) {
  queue_.AddVersion(1, VersionWith({Dest("d")}));
  queue_.Add(Branch(1, "f", "d"));
  queue_.Add(Branch(2, "f", "d"));
  {
    base::MutexLock lock(&g_monitor.mu);
    delivery_.send_ = [](const base::Context& ctx, const model::Item&) {
      // Returns early when the context ends, so `Stop` does not have to wait out the minute.
      ctx.Wait(std::chrono::minutes(1));
      return Error::Wrapf("post", ctx.Err());
    };
  }
  Start();
  WaitUntil(
      [&]() QV_REQUIRES(g_monitor.mu) { return delivery_.in_flight_ == 1; });
  Stop();
  base::MutexLock lock(&g_monitor.mu);
  ASSERT_EQ(queue_.retried_.size(), 1u);
  EXPECT_EQ(queue_.retried_[0].id, 1);
  // A send cut short by the shutdown says nothing against the item, so it must stay due for a
  // later run.
  EXPECT_FALSE(queue_.retried_[0].permanent);
  EXPECT_EQ(queue_.retried_[0].message, "post: context canceled");
  // The second item was not started; the senders closed after the worker
  // left.
  EXPECT_EQ(delivery_.sent_, 1);
  EXPECT_EQ(delivery_.closes_, 1);
  EXPECT_EQ(delivery_.events_.back(), "close");
}

TEST_F(EngineTest, StoreFailuresAreLogged) {
  queue_.AddVersion(1, VersionWith({Dest("d")}));
  queue_.Add(Branch(1, "f", "d"));
  {
    base::MutexLock lock(&g_monitor.mu);
    queue_.scan_error_ = store::ErrClosed;
  }
  Start();
  // The fake counts the scan and picks its error in one locked section, so at a count of 1 the
  // failure has been returned and the next one can be set up.
  WaitUntil([&]() QV_REQUIRES(g_monitor.mu) { return queue_.scans_ == 1; });
  {
    base::MutexLock lock(&g_monitor.mu);
    queue_.scan_error_ = Error();
    queue_.read_error_ = Error::New("disk gone");
  }
  TickUntil([&]() QV_REQUIRES(g_monitor.mu) { return queue_.reads_ >= 1; });
  {
    base::MutexLock lock(&g_monitor.mu);
    queue_.read_error_ = Error();
    // The send below fails, so the engine calls `Retry`, which now fails too; that is the
    // transition error the log must show.
    queue_.retry_error_ = store::ErrClosed;
    delivery_.send_ = [](const base::Context&, const model::Item&) {
      return Error::New("refused");
    };
  }
  // A lane whose read failed waits for a tick.
  TickUntil([&]() QV_REQUIRES(g_monitor.mu) { return delivery_.sent_ >= 1; });
  // The send is counted before the engine records its failure. Joining the engine here makes sure
  // that the last line is in the log before it is read.
  Stop();
  std::vector<std::string> lines = Logged();
  auto logged = [&](std::string_view msg) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("level=ERROR msg=\"" + std::string(msg) + "\"") !=
             std::string::npos;
    });
  };
  EXPECT_TRUE(logged("queue scan")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(logged("queue read")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(logged("queue transition")) << ::testing::PrintToString(lines);
}

// A store that stays failed fails every scan: one line per interval, which
// says how many were held back, not one per scan.
TEST_F(EngineTest, RecurringScanFailureIsLoggedOncePerInterval) {
  {
    base::MutexLock lock(&g_monitor.mu);
    queue_.scan_error_ = Error::New("原生日志写入失败：disk full");
  }
  Start();
  // 30 seconds divided by 300 ms gives 100 scans. The first scan comes at the start, so more than
  // 102 scans need at least 102 ticks, or 30.6 seconds, which is past one interval.
  const int per_interval = static_cast<int>(kLogInterval / kScanInterval);
  TickUntil([&]() QV_REQUIRES(g_monitor.mu) {
    return queue_.scans_ > per_interval + 2;
  });
  Stop();
  std::vector<std::string> scans;
  for (const std::string& l : Logged()) {
    if (l.find("msg=\"queue scan\"") != std::string::npos) scans.push_back(l);
  }
  // Over 100 scans took at least one interval of the clock.
  ASSERT_GE(scans.size(), 2u) << ::testing::PrintToString(scans);
  // The upper bound leaves room for a clock that moves on faster than the scans are counted, but
  // still rules out a line per scan.
  EXPECT_LE(scans.size(), 4u) << ::testing::PrintToString(scans);
  EXPECT_NE(scans[0].find("suppressed=0"), std::string::npos) << scans[0];
  // The second line must carry the number of failures held back since the first, so its count
  // cannot be zero.
  EXPECT_EQ(scans[1].find("suppressed=0"), std::string::npos) << scans[1];
}

}  // namespace
}  // namespace quorvane::engine
