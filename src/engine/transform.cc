// The transform step of a lane worker: one received batch into its
// delivery branches.

#include <iterator>
#include <string>
#include <utility>

#include "src/engine/engine.h"
#include "src/engine/route.h"
#include "src/model/json.h"
#include "src/pipeline/category.h"
#include "src/pipeline/decode.h"

namespace quorvane::engine {

// Outputs builds all the branches in memory first, and one queue call then hands them over with
// the drop count. A decode, script or routing error returns before the queue is touched.
base::Error Engine::Transform(const model::Item& item,
                              const model::Version& version) {
  std::vector<store::TransformOutput> outputs;
  int64_t dropped = 0;
  QV_RETURN_IF_ERROR(Outputs(item, version, &outputs, &dropped));
  return queue_->Transform(item, outputs, dropped);
}

// On an error after the reset below, `outputs` can hold the branches of earlier results, so
// callers use it only on success.
base::Error Engine::Outputs(const model::Item& item,
                            const model::Version& version,
                            std::vector<store::TransformOutput>* outputs,
                            int64_t* dropped) {
  QV_ASSIGN_OR_RETURN(model::Batch batch,
                      model::UnmarshalJson<model::Batch>(item.payload));
  const model::Flow& flow = version.flow;
  std::string_view measurement = flow.source.type;
  // A missing, non-string or empty "measurement" leaves the source type as the name. The view
  // points into `version`, which outlives this call.
  if (const base::json::Value* m = flow.source.config.Find("measurement");
      m != nullptr && m->is_string() && !m->string_value().empty()) {
    measurement = m->string_value();
  }
  QV_ASSIGN_OR_RETURN(std::vector<point::Point> points,
                      pipeline::Decode(measurement, batch, clock_));

  const std::string_view category =
      batch.category.empty() ? pipeline::kDefaultCategory : batch.category;
  // Stays empty when the flow has no script for this category; Run is called all the same.
  std::string_view script;
  if (flow.pipelines) {
    if (auto it = flow.pipelines->find(std::string(category));
        it != flow.pipelines->end()) {
      script = it->second;
    }
  }
  QV_ASSIGN_OR_RETURN(std::vector<pipeline::Result> results,
                      pipeline_.Run(category, script, std::move(points)));

  outputs->clear();
  *dropped = 0;
  // One batch can yield several results, each prepared under its own category rather than the
  // batch's. Branches keep result order, and drops are summed.
  for (pipeline::Result& r : results) {
    QV_ASSIGN_OR_RETURN(
        std::vector<store::TransformOutput> branches,
        Prepare(r.category, r.points, item.version_id, version));
    if (outputs->empty()) {
      *outputs = std::move(branches);
    } else {
      std::move(branches.begin(), branches.end(), std::back_inserter(*outputs));
    }
    *dropped += r.dropped;
  }
  return {};
}

}  // namespace quorvane::engine
