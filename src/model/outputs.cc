// Destination ID lists. These run on every routing decision of the delivery
// engine, so they allocate nothing but the result.

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <unordered_set>

#include "src/base/strconv.h"
#include "src/model/model.h"

namespace quorvane::model {

namespace {

// Lists up to this size are searched linearly for repeats; longer ones get a
// hash set.
constexpr size_t kLinearDedupLimit = 16;

// Appends the non-empty IDs of `ids` that `out` does not hold yet.
template <typename Range>
void AppendUnique(const Range& ids, std::vector<std::string>* out) {
  if (ids.size() + out->size() <= kLinearDedupLimit) {
    for (const std::string& id : ids) {
      if (id.empty()) continue;
      if (std::find(out->begin(), out->end(), id) != out->end()) continue;
      out->push_back(id);
    }
    return;
  }
  // Reserving first keeps the views into `out` valid below.
  out->reserve(out->size() + ids.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(out->size() + ids.size());
  for (const std::string& id : *out) seen.insert(id);
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    out->push_back(id);
  }
}

// The shared rule behind every Outputs: the list without empty IDs and
// repeats when it is not empty, else the single ID when that is not empty.
// Appends to `out`, skipping IDs it already holds.
void AppendOutputs(const std::vector<std::string>& ids,
                   const std::string& single, std::vector<std::string>* out) {
  if (!ids.empty()) {
    AppendUnique(ids, out);
  } else if (!single.empty()) {
    AppendUnique(std::span<const std::string>(&single, 1), out);
  }
}

std::vector<std::string> OutputIDs(const std::vector<std::string>& ids,
                                   const std::string& single) {
  std::vector<std::string> out;
  AppendOutputs(ids, single, &out);
  return out;
}

}  // namespace

std::vector<std::string> Flow::Outputs() const {
  return OutputIDs(destination_ids, destination_id);
}

std::vector<std::string> RouteRule::Outputs() const {
  return OutputIDs(destination_ids, destination_id);
}

std::vector<std::string> Version::Outputs() const {
  std::vector<std::string> out = flow.Outputs();
  if (out.empty()) out.push_back(destination.id);
  return out;
}

std::vector<std::string> Version::TargetIDs() const {
  // The defaults (or the main destination's ID), then every rule's
  // targets, without empty IDs and repeats.
  std::vector<std::string> out;
  AppendOutputs(flow.destination_ids, flow.destination_id, &out);
  if (out.empty() && !destination.id.empty()) out.push_back(destination.id);
  if (flow.routing && flow.routing->rules) {
    for (const RouteRule& rule : *flow.routing->rules) {
      AppendOutputs(rule.destination_ids, rule.destination_id, &out);
    }
  }
  return out;
}

base::Result<Destination> Version::Target(std::string_view id) const {
  if (id.empty() || id == destination.id) return destination;
  if (auto it = destinations.find(std::string(id)); it != destinations.end()) {
    return it->second;
  }
  if (auto it = route_destinations.find(std::string(id));
      it != route_destinations.end()) {
    return it->second;
  }
  return base::Error::New(
      fmt::format("Destination {} 在已发布版本中不存在", base::Quote(id)));
}

}  // namespace quorvane::model
