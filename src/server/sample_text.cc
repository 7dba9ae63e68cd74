/*
 * Turns the payload of a failure record into indented JSON for reading. The category decides how
 * the payload is unpacked, both ways end in a batch, and a single decode and write path follows. A
 * failure at any step gives the empty text.
 */
#include "src/server/sample_text.h"

#include <utility>
#include <vector>

#include "src/base/json_writer.h"
#include "src/engine/route.h"
#include "src/model/json.h"
#include "src/pipeline/decode.h"
#include "src/point/json.h"

namespace quorvane::server {

std::string SampleText(const model::Item& item) {
  model::Batch batch;
  if (!item.category.empty()) {
    base::Result<engine::Prepared> branch =
        engine::UnmarshalPrepared(item.payload);
    if (!branch.ok()) return "";
    // Labelling the branch body with its format lets Decode treat it like a received batch.
    batch.format = "protobuf";
    batch.data = std::move(branch->body);
  } else {
    base::Result<model::Batch> received =
        model::UnmarshalJson<model::Batch>(item.payload);
    if (!received.ok()) return "";
    batch = std::move(*received);
  }
  base::Result<std::vector<point::Point>> points =
      pipeline::Decode(item.flow_id, batch);
  if (!points.ok()) return "";

  base::JsonWriter w;
  w.BeginArray();
  for (const point::Point& pt : *points) {
    point::WriteDisplayObject(w, pt, "time");
  }
  w.EndArray();
  base::Result<std::string> compact = w.Finish();
  if (!compact.ok()) return "";
  std::string text = base::IndentJson(*compact, "  ");
  if (text.size() > kMaxSampleTextBytes) return "";
  return text;
}

}  // namespace quorvane::server
