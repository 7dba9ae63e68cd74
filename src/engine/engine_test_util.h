#pragma once

// Helpers shared by the engine's tests and benchmarks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/engine/engine.h"
#include "src/model/model.h"
#include "src/point/kvs.h"
#include "src/point/point.h"
#include "src/point/point_pb.h"

namespace quorvane::engine {

// The points of a branch body, read without the pooled decoder's memory
// bound (tiny test points take far more memory than their encoding).
inline std::vector<point::Point> BodyPoints(std::string_view body) {
  point::PBPoints pbs;
  std::vector<point::Point> out;
  if (!pbs.Unmarshal(body).ok()) return out;
  for (point::PBPoint& pb : pbs.arr) out.emplace_back(std::move(pb));
  return out;
}

// A branch body of `n` log points: a message, a counter field and times
// counting up from 1700000000000000000.
inline std::string LogBody(int n) {
  point::PBPoints pbs;
  for (int i = 0; i < n; ++i) {
    point::PBPoint pb;
    pb.name = "log";
    pb.fields = {point::NewKV("message", "line " + std::to_string(i)),
                 point::NewKV("n", int64_t{i})};
    pb.time = 1700000000000000000 + i;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

// A delivery step whose senders are empty: every branch goes to `SendWith`.
class SenderlessDelivery : public Delivery {
 public:
  base::Result<std::shared_ptr<Sender>> SenderFor(
      const store::Work&, int64_t, const model::Destination&) override {
    return std::make_shared<Sender>();
  }
  void ReleaseSender(const store::Work&,
                     const std::shared_ptr<Sender>&) override {}
  void DiscardSender(const store::Work&, std::shared_ptr<Sender>) override {}
  void Close() override {}
};

// A version of flow "f" from an "http" source whose branches all go to the
// one "http" destination "d".
inline model::Version OneDestinationVersion() {
  model::Version version;
  version.flow.id = "f";
  version.flow.source.type = "http";
  version.flow.destination_ids = {"d"};
  version.destinations["d"] = model::Destination{.id = "d",
                                                 .name = "d",
                                                 .url = "",
                                                 .token = "",
                                                 .type = "http",
                                                 .config = {}};
  return version;
}

}  // namespace quorvane::engine
