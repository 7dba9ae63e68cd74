#pragma once

// Flows and configuration maps for the source package's tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/json/parse.h"
#include "src/model/model.h"
#include "src/source/adapter.h"

namespace quorvane::source {

// A configuration map from JSON text (numbers keep integer/float kinds).
inline model::ConfigMap Config(std::string_view json) {
  base::Result<base::json::Value> v = base::json::Parse(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? *v : model::ConfigMap();
}

// A flow that passes every check but its source's.
inline model::Flow TestFlow(std::string_view kind, std::string_view config,
                            std::string id = "f1") {
  model::Flow f;
  f.id = std::move(id);
  f.name = "flow";
  f.queue_bytes = int64_t{1} << 20;
  f.source.type = std::string(kind);
  f.source.config = Config(config);
  return f;
}

// An adapter whose emitted batches are kept, by Emit or EmitAll; `fail`
// makes the emit step refuse (nothing is kept then).
struct Recorder {
  std::vector<model::Batch> batches;
  // Calls of emit_all: the requests stored.
  int groups = 0;
  base::Error fail{};
  Adapter Make(std::string_view kind, std::string_view config) {
    Adapter a;
    a.flow = TestFlow(kind, config);
    a.emit = [this](const base::Context&, model::Batch b) {
      if (!fail.ok()) return fail;
      batches.push_back(std::move(b));
      return base::Error();
    };
    a.emit_all = [this](const base::Context&, std::vector<model::Batch> bs) {
      if (!fail.ok()) return fail;
      ++groups;
      for (model::Batch& b : bs) batches.push_back(std::move(b));
      return base::Error();
    };
    return a;
  }
};

}  // namespace quorvane::source
