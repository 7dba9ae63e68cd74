#pragma once

// The source manager of one worker: one runner per started flow. A runner
// owns a fresh Adapter for its flow and, through it, the flow's sockets,
// clients and pollers; it keeps the flow's visible state, restarts a failed
// adapter 5 seconds after it returns, and ends when the flow is stopped,
// replaced or cancelled. Every batch a runner's adapter accepts goes
// through the emit step (emit.h) under the worker's admission, then
// Accepted: a waiting sampler and the running state.
//
// Lock order: the store's lock, then the worker's, then `mu_`. The store
// runs the admission guard (the worker's Admit, which may ask `Context`)
// while it holds its own lock, so `mu_` is never held while calling the
// store, the guard or an adapter, nor while waiting for a runner.
//
// Thread-safety: every method may be called from any thread, except that
// two Start calls of one flow are not ordered by the manager (the worker's
// plan application issues them one after another).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json_writer.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/base/thread_annotations.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/emit.h"
#include "src/source/platform.h"

namespace quorvane::store {
class Queue;
}  // namespace quorvane::store

namespace quorvane::source {

inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusStopped = "stopped";

// The only error text a state ever shows: an adapter's own text may carry
// addresses or credentials, so it is neither stored nor logged.
inline constexpr std::string_view kSourceFailed =
    "Source 连接或协议处理失败，请检查配置与服务端状态";

inline constexpr base::ErrorSentinel ErrNotRunning{"来源尚未运行"};
inline constexpr base::ErrorSentinel ErrSourceChanged{
    "运行来源与诊断配置不同，请先发布配置"};
inline constexpr base::ErrorSentinel ErrSamplerBusy{
    "已有试采样请求，请稍后重试"};
inline constexpr base::ErrorSentinel ErrSourceStopped{
    "运行来源已停止或配置已切换"};

// How many flows may be sampled live at once.
inline constexpr size_t kMaxSamplers = 4;
// Sampled data longer than this is left out of the sample.
inline constexpr size_t kMaxSampleBytes = size_t{1} << 20;

// The visible state of one flow's source.
struct State {
  std::string status{};
  std::string error{};  // kSourceFailed or empty
  int64_t since = 0;    // Unix milliseconds of the last change

  bool operator==(const State&) const = default;
};

// {"status","error" (left out when empty),"since"}.
void WriteJson(base::JsonWriter& w, const State& s);

// Closed once, when a runner has ended; waited on by Stop and by callers
// of Cancel.
class DoneSignal {
 public:
  void Close() QV_EXCLUDES(mu_);
  bool closed() const QV_EXCLUDES(mu_);
  void Wait() const QV_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

struct ManagerOptions {
  // Time of states and batches, and the retry pause; nullptr means the
  // system clock. Must outlive the manager.
  const base::Clock* clock = nullptr;
  // Must outlive the manager; nullptr means an empty one.
  const Platform* platform = nullptr;
  // Runs a flow's adapter; empty means Adapter::Run.
  std::function<base::Error(Adapter&, const base::Context&)> run;
};

class Manager {
 public:
  // Admission of new input for a flow; the worker's Admit.
  using Guard = std::function<base::Error(std::string_view flow_id)>;

  // `ctx` is the parent of every runner (the worker's process context);
  // `store` must outlive the manager; `guard` may be empty (admit all).
  Manager(base::Context ctx, store::Queue* store, Guard guard,
          ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops every runner.
  ~Manager();

  // Validates the flow (TLS files included), stops and waits for any runner
  // of the same flow ID, then starts a new one; returns the validation
  // error or nil without waiting for the source to connect.
  base::Error Start(const model::Flow& flow) QV_EXCLUDES(mu_);
  // Stops the flow's runner, waits for it and sets "stopped" (also for a
  // flow that never ran).
  void Stop(std::string_view flow_id) QV_EXCLUDES(mu_);
  // Ends the runner's context without waiting or removing its entry;
  // returns its done signal (already closed when the flow has no entry).
  std::shared_ptr<const DoneSignal> Cancel(std::string_view flow_id)
      QV_EXCLUDES(mu_);
  // Stops every flow that has an entry.
  void Close() QV_EXCLUDES(mu_);
  // The runner context of the flow's entry, if it has one (it may have
  // ended after Cancel).
  std::optional<base::Context> Context(std::string_view flow_id)
      QV_EXCLUDES(mu_);
  // A copy of every flow's last state.
  std::map<std::string, State> States() QV_EXCLUDES(mu_);

  // The next batch stored for the flow's running source, when `source` is
  // the one it runs. Waits until a batch arrives, the runner ends or `ctx`
  // ends.
  base::Result<model::Batch> Sample(const base::Context& ctx,
                                    std::string_view flow_id,
                                    const model::Source& source)
      QV_EXCLUDES(mu_);
  // Offers a stored batch to a waiting sampler; never waits, never fails.
  void Capture(std::string_view flow_id, const model::Batch& batch)
      QV_EXCLUDES(mu_);
  // What the emit step (emit.h) does once a batch of the flow is durable,
  // for the runners and the ingest listener alike: Capture, then the
  // state "running" while the flow's source runs.
  void Accepted(std::string_view flow_id, const model::Batch& batch)
      QV_EXCLUDES(mu_);

 private:
  friend class ManagerTestPeer;
  struct Running;
  struct Sampler;

  void SetState(std::string_view flow_id, std::string_view status, bool failed)
      QV_EXCLUDES(mu_);
  void RunLoop(Adapter& adapter, const base::Context& ctx) QV_EXCLUDES(mu_);
  int64_t NowNanos() const;

  const base::Context ctx_;
  store::Queue* const store_;
  const Guard guard_;
  const base::Clock& clock_;
  const Platform empty_platform_;
  const Platform& platform_;
  const std::function<base::Error(Adapter&, const base::Context&)> run_;

  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Sampler>, std::less<>> samples_
      QV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Running>, std::less<>> active_
      QV_GUARDED_BY(mu_);
  std::map<std::string, State, std::less<>> states_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::source
