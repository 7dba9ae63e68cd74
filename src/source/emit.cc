/*
 * Both entry points refuse oversized batches before touching the store, stamp what is left, and
 * call the hook only after the enqueue has succeeded. The flow's id, revision and queue limit go
 * along with each enqueue, taken from the step's own copy.
 */
#include "src/source/emit.h"

#include <chrono>
#include <utility>

#include "src/source/adapter.h"
#include "src/store/facets.h"

namespace quorvane::source {

namespace {

// A batch of exactly the limit passes, and so does one without data.
bool TooLarge(const model::Batch& b) {
  return b.data.has_value() && b.data->size() > kMaxBatchBytes;
}

}  // namespace

EmitStep::EmitStep(store::Queue* store, model::Flow flow,
                   std::function<base::Error()> guard, const base::Clock& clock,
                   Accepted accepted)
    : store_(store),
      flow_(std::move(flow)),
      guard_(std::move(guard)),
      clock_(clock),
      accepted_(std::move(accepted)) {}

int64_t EmitStep::NowNanos() const { return base::UnixNanos(clock_.WallNow()); }

void EmitStep::Stamp(model::Batch& batch, int64_t now) const {
  if (batch.received_at == 0) batch.received_at = now;
  batch.tags["source_type"] = flow_.source.type;
  batch.tags["quorvane_flow"] = flow_.id;
}

// The batch is taken by value, so stamping does not alter the caller's.
base::Error EmitStep::One(const base::Context& ctx, model::Batch batch) const {
  if (TooLarge(batch)) return ErrBatchTooLarge;
  Stamp(batch, NowNanos());
  QV_RETURN_IF_ERROR(store_->EnqueueGuard(ctx, flow_.id, flow_.revision,
                                          flow_.queue_bytes, batch, guard_));
  if (accepted_) accepted_(batch);
  return base::Error();
}

base::Error EmitStep::All(const base::Context& ctx,
                          std::vector<model::Batch> batches) const {
  // All sizes are checked before the first stamp, so one oversized batch refuses the whole group.
  for (const model::Batch& b : batches) {
    if (TooLarge(b)) return ErrBatchTooLarge;
  }
  // Read once, so batches without a time of their own share the same one.
  const int64_t now = NowNanos();
  for (model::Batch& b : batches) Stamp(b, now);
  QV_RETURN_IF_ERROR(store_->EnqueueMany(ctx, flow_.id, flow_.revision,
                                         flow_.queue_bytes, batches, guard_));
  if (accepted_) {
    for (const model::Batch& b : batches) accepted_(b);
  }
  return base::Error();
}

}  // namespace quorvane::source
