#pragma once

// The emit step: what every accepted unit of input passes before anything
// is acknowledged to its sender or broker, whoever received it (a flow's
// runner in the source manager, or the ingest listener for a pushed
// request). In order: each batch's size (at most kMaxBatchBytes), its
// receive time when the adapter left it 0, the routing tags `source_type`
// and `quorvane_flow` (over any tag of those names), the store's enqueue
// under the admission guard, and, once the store has made the batches
// durable, the `accepted` hook for each (a waiting sampler, the source's
// running state). Nothing is stored on any error.
//
// Thread-safety: const methods; many tasks of one source may emit at once,
// each with its own batches. The store runs the guard under its own lock,
// so the guard must be quick and must not call the store.

#include <functional>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/model/model.h"

namespace quorvane::store {
class Queue;
}  // namespace quorvane::store

namespace quorvane::source {

inline constexpr base::ErrorSentinel ErrBatchTooLarge{"接收批次超过 32 MiB"};

class EmitStep {
 public:
  // After the store made `batch` durable; never fails, never waits long.
  using Accepted = std::function<void(const model::Batch& batch)>;

  // `store` and `clock` must outlive the step; `guard` and `accepted` may
  // be empty.
  EmitStep(store::Queue* store, model::Flow flow,
           std::function<base::Error()> guard, const base::Clock& clock,
           Accepted accepted);

  // One batch (EnqueueGuard).
  base::Error One(const base::Context& ctx, model::Batch batch) const;
  // The batches of one unit of input together, in one journal record
  // (EnqueueMany): every one is stored or none is. Nothing for none.
  base::Error All(const base::Context& ctx,
                  std::vector<model::Batch> batches) const;

 private:
  void Stamp(model::Batch& batch, int64_t now) const;
  int64_t NowNanos() const;

  store::Queue* const store_;
  // A copy of its own: adapters may hold the adapter's flow by reference
  // and must not see it change.
  const model::Flow flow_;
  const std::function<base::Error()> guard_;
  const base::Clock& clock_;
  const Accepted accepted_;
};

}  // namespace quorvane::source
