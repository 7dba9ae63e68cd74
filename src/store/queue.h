#pragma once

// Values of the durable queue: lanes, transform outputs, the cursor pages of
// paginated sources, flow heads and the telemetry summary.
//
// Thread-safety: plain values.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/model/model.h"

namespace quorvane::store {

// Names a lane: an empty `destination_id` is the flow's input lane, which
// holds received items and replayed outputs.
struct Work {
  std::string flow_id;
  std::string destination_id;

  bool operator==(const Work&) const = default;
  auto operator<=>(const Work&) const = default;
};

struct WorkHash {
  size_t operator()(const Work& w) const {
    const size_t a = std::hash<std::string>{}(w.flow_id);
    const size_t b = std::hash<std::string>{}(w.destination_id);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// One output branch handed to `Store::Transform`. An absent payload is a
// fault of the caller; an empty one is a payload of zero bytes.
struct TransformOutput {
  std::string category;
  std::string destination_id;
  std::string worker_id;
  std::optional<std::string> payload;
};

// One input of a transform of several inputs: the queued input, the branches
// that replace it and the points its script dropped.
struct TransformInput {
  const model::Item* input = nullptr;
  std::span<const TransformOutput> outputs;
  int64_t dropped = 0;
};

// Output payload bytes one journal record of a transform of several inputs
// carries at most: a record that would carry more is committed without the
// inputs after the first that crosses it (a single input always goes). Each
// committing thread keeps its record buffer (up to 8 MiB), and the input
// lane moves between the 32 lane workers, so a small bound keeps them
// small; a megabyte of outputs still shares one fdatasync among many
// inputs.
inline constexpr int64_t kMaxTransformBytes = int64_t{1} << 20;

// One open page of a paginated source: the batch that opened it (its input
// item's ID), the cursor after that batch, and how many items descending
// from it are not yet delivered or discarded.
struct CursorPage {
  int64_t id = 0;
  std::string next;
  int64_t pending = 0;

  bool operator==(const CursorPage&) const = default;
};

// The page list as a setting holds it: [{"ID":..,"Next":..,"Pending":..}].
base::Result<std::string> EncodeCursorPages(
    const std::vector<CursorPage>& pages);
// Absent or empty text is an empty list.
base::Result<std::vector<CursorPage>> DecodeCursorPages(std::string_view json);

// The most open pages one cursor key may have.
inline constexpr size_t kMaxCursorPages = 10000;
// Failed items listed by the failure reads.
inline constexpr size_t kFailureListLimit = 100;
// Discards kept in the "failure-discards" setting.
inline constexpr size_t kDiscardListLimit = 100;
// Largest payload `FailureItem` hands out as a sample.
inline constexpr int64_t kMaxSampleBytes = 262144;
// The marker a worker command's key holds once the command was carried out.
inline constexpr std::string_view kCommandDone = R"({"done":true})";

// Summary of one flow record.
struct FlowHead {
  std::string id;
  int64_t revision = 0;  // active version ID; 0 when never published
  bool enabled = false;

  bool operator==(const FlowHead&) const = default;
};

// One consistent view for a worker's report.
struct TelemetryReport {
  // Every flow record's counters, by flow ID.
  std::vector<model::Stats> flows;
  // The newest failed items, newest first, without payloads.
  std::vector<model::Item> failures;
  // Per installed flow, the delivery counters of its installed version by
  // destination ID; an installed flow without counters has an empty list.
  std::map<std::string, std::vector<model::DestinationStats>> destinations;
};

}  // namespace quorvane::store
