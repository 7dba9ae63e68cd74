#pragma once

// Helpers of the queue tests: flows and versions put in place through the
// commit path, batches of an exact JSON size.

#include <gtest/gtest.h>

#include <string>

#include "src/model/json.h"
#include "src/store/store_test_util.h"

namespace quorvane::store {

// Stores version `version` of `flow` with quota `queue_bytes` and makes it
// the flow's active version.
inline base::Error InstallFlow(Store& s, const std::string& flow,
                               int64_t version, int64_t queue_bytes,
                               bool enabled = true) {
  model::Version v;
  v.flow.id = flow;
  v.flow.queue_bytes = queue_bytes;
  v.flow.revision = version;
  Transaction tx;
  tx.versions.push_back({version, StoreTestPeer::SealValue(s, v).value()});
  tx.flows.push_back(
      {flow, StoreTestPeer::SealValue(s, v.flow).value(), version, enabled});
  return StoreTestPeer::Commit(s, {}, std::move(tx));
}

// A batch whose JSON payload is exactly `size` bytes (at least the size of
// the smallest batch), paginated when `next_cursor` is given.
inline model::Batch BatchOfSize(size_t size, std::string cursor_key = {},
                                std::string next_cursor = {}) {
  model::Batch b;
  b.cursor_key = std::move(cursor_key);
  b.next_cursor = std::move(next_cursor);
  b.format = "lp";
  b.received_at = 1700000000000000000;
  const size_t base = model::MarshalJson(b).value().size();
  EXPECT_GE(size, base);
  b.category.assign(size >= base ? size - base : 0, 'c');
  EXPECT_EQ(model::MarshalJson(b).value().size(), size);
  return b;
}

inline size_t PayloadSize(const model::Batch& b) {
  return model::MarshalJson(b).value().size();
}

inline TransformOutput Output(std::string destination, size_t size,
                              std::string category = "metric") {
  TransformOutput out;
  out.category = std::move(category);
  out.destination_id = std::move(destination);
  out.payload = std::string(size, 'o');
  return out;
}

}  // namespace quorvane::store
