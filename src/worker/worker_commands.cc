// The manager's commands on the worker: failure records and diagnostics.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "src/cluster/json.h"
#include "src/store/facets.h"
#include "src/worker/worker.h"

namespace quorvane::worker {

using base::Error;

namespace {

constexpr std::string_view kUnsupported = "不支持的 Worker 命令";
constexpr std::string_view kExpired = "诊断请求已过期";
constexpr std::string_view kBusy = "Worker 诊断繁忙，请稍后重试";

// done is set with an error text too: a refusal is a final answer, not a command still under way.
cluster::Result Done(std::string_view error) {
  cluster::Result r;
  r.error = std::string(error);
  r.done = true;
  return r;
}

}  // namespace

// Answers a command at most once per acknowledgement. It looks first in results_, then, for
// writes, in the stored record, and only then carries the command out.
void Worker::Execute(const cluster::Command& command) {
  {
    base::MutexLock l(&mu_);
    // Waiting for the manager's acknowledgement.
    if (results_.count(command.id) > 0) return;
  }
  const std::string key = std::string(kCommandKeyPrefix) + command.id;
  // Reads are answered afresh every time and never recorded.
  const bool read_only = command.kind == "sample" || command.kind == "failures";
  if (!read_only) {
    // Carried out before, perhaps before a restart: answer what was kept.
    base::Result<std::string> stored = store_config_.Setting(key);
    if (stored.ok()) {
      base::Result<cluster::Result> kept =
          cluster::UnmarshalJson<cluster::Result>(*stored);
      // A record that cannot be parsed counts as absent, and the command goes on to the store.
      if (kept.ok()) {
        base::MutexLock l(&mu_);
        results_[command.id] = std::move(*kept);
        return;
      }
    }
  }

  cluster::Result result = Done("");
  Error err;
  if (command.kind == "delete") {
    // The store gets the same key the answer is kept under, which lets it recognise a repeated
    // command.
    err = store_queue_.DeleteFailureCommand(command.item_id, key);
  } else if (command.kind == "replay") {
    err = store_queue_.ReplayCommand(command.item_id, key);
  } else if (command.kind == "sample") {
    base::Result<model::Item> item = store_queue_.FailureItem(command.item_id);
    // A lookup that fails still yields one item, an empty one, next to the error text.
    result.items.push_back(item.ok() ? std::move(*item) : model::Item());
    err = item.error();
  } else if (command.kind == "failures") {
    base::Result<std::vector<model::Item>> items =
        store_queue_.FailureMetadata();
    if (items.ok()) {
      result.items = std::move(*items);
      for (model::Item& i : result.items) i.worker_id = identity_.id;
    }
    err = items.error();
  } else {
    // An unknown kind is not read-only, so its refusal is recorded and repeated like the answer to
    // a write.
    err = Error::New(std::string(kUnsupported));
  }
  if (!err.ok()) result.error = err.message();

  if (!read_only) {
    // Unkept, the command comes again with the next plan; the store's own
    // marker then answers a delete or replay that did happen.
    base::Result<std::string> text = MarshalJson(result);
    if (!text.ok() || !store_config_.SetSetting(key, *text).ok()) return;
  }
  base::MutexLock l(&mu_);
  results_[command.id] = std::move(result);
}

// Decides under one lock whether the diagnosis may run, and runs it in a task of its own so the
// plan is not held up. Refusals are put in results_ straight away.
void Worker::Diagnose(const cluster::Command& command) {
  {
    base::MutexLock l(&mu_);
    if (results_.count(command.id) > 0 || diagnosing_.count(command.id) > 0) {
      return;
    }
    // A deadline equal to the present moment has already passed.
    if (command.diagnostic.is_null() || command.deadline <= NowMs()) {
      results_[command.id] = Done(kExpired);
      return;
    }
    if (diagnostic_slots_ == 0) {
      results_[command.id] = Done(kBusy);
      return;
    }
    // The slot and the id are taken together and given back together with the result, so a
    // repeated command is found in either diagnosing_ or results_ and never starts twice.
    --diagnostic_slots_;
    diagnosing_.insert(command.id);
  }
  Spawn([this, command] {
    // Computed inside the task, which may start late. The shorter limit wins, and a deadline
    // missed by 5 ms gives -5, which becomes a timeout of 0.
    const int64_t left =
        std::min<int64_t>(std::chrono::milliseconds(kDiagnosticLimit).count(),
                          command.deadline - NowMs());
    std::pair<base::Context, base::CancelFunc> run = base::WithTimeout(
        ctx_, std::chrono::milliseconds(std::max<int64_t>(left, 0)));
    cluster::Result result = Done("");
    if (options_.diagnose) {
      SampleFunc sample = [this](const base::Context& ctx,
                                 std::string_view flow_id,
                                 const model::Source& source) {
        return Sample(ctx, flow_id, source);
      };
      result.diagnostic =
          options_.diagnose(run.first, command.diagnostic, sample);
      // A null value can become an object and take the field; other kinds, such as an array, are
      // passed on unchanged.
      if (result.diagnostic.is_object() || result.diagnostic.is_null()) {
        result.diagnostic.Set("worker_id", base::json::Value(identity_.id));
      }
    } else {
      result.error = std::string(ErrNoDiagnostics.text);
    }
    run.second();
    base::MutexLock l(&mu_);
    results_[command.id] = std::move(result);
    diagnosing_.erase(command.id);
    ++diagnostic_slots_;
  });
}

// Samples only a flow that is running here and whose source matches the requested one, so a
// diagnosis cannot make the worker read from some other source.
base::Result<model::Batch> Worker::Sample(const base::Context& ctx,
                                          std::string_view flow_id,
                                          const model::Source& source) {
  QV_ASSIGN_OR_RETURN(model::Flow running, Flow(flow_id));
  if (!SameSource(running.source, source)) return Error(ErrSourceDiffers);
  return sources_->Sample(ctx, flow_id, source);
}

}  // namespace quorvane::worker
