#pragma once

// Tag routing and the branch payload: the points of a batch, after its
// script ran, go by their tags to sets of destinations and are encoded into
// protobuf point bodies, one durable branch per body and destination.
//
// Thread-safety: pure functions over their arguments (the point encoders
// come from the point model's pool).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/model/model.h"
#include "src/point/kvs.h"
#include "src/point/point.h"
#include "src/store/queue.h"

namespace quorvane::engine {

// Points per branch body, and the approximate bytes at which a body is
// closed (the point that reaches them included).
inline constexpr size_t kBodyPoints = 500;
inline constexpr int64_t kBodyBytes = 4 << 20;

// The payload of a routed branch, written as
//   {"body":"<base64>","count":n,"routing_version":v,"destination_id":"d"}
// with routing_version left out when 0 and destination_id when empty.
struct Prepared {
  std::string body{};  // one PBPoints message
  int64_t count = 0;
  int64_t routing_version = 0;
  std::string destination_id{};

  bool operator==(const Prepared&) const = default;
};

base::Result<std::string> MarshalPrepared(const Prepared& p);
// Any JSON text of a Prepared: members matched without case, repeated ones
// read again, as the general JSON reader does.
base::Result<Prepared> UnmarshalPrepared(std::string_view text);

// The two readings behind UnmarshalPrepared, apart for the tests that hold
// them to the same results.
namespace prepared_internal {
// The exact form MarshalPrepared writes (strings without escapes), nullopt
// for every other text.
std::optional<Prepared> ReadFixedForm(std::string_view text);
// The general JSON reader.
base::Result<Prepared> ReadJson(std::string_view text);
}  // namespace prepared_internal

// Whether `condition` holds for a point with these key/values. A condition
// with children is a group ("any": one child holds; "all": none fails;
// anything else fails); every other one compares the first key/value of
// its tag, which must be a tag: "exists", "not_exists", "neq", and
// equality for "eq", the empty and any other operator.
bool Matches(const point::KVs& kvs, const model::RouteCondition& condition);

// The branches of `points` (of the category `category`) for the
// destinations `destination_ids`: chunks of kBodyPoints, each encoded into
// one or more bodies, one output per body and destination in list order.
// No destination: no output.
base::Result<std::vector<store::TransformOutput>> EncodeOutputs(
    std::string_view category, std::span<const point::Point> points,
    const std::vector<std::string>& destination_ids, int64_t routing_version);

// Routes `points` under `version`'s routing and encodes them. Points are
// moved from. Points routed to a set without destinations are dropped
// without being counted.
base::Result<std::vector<store::TransformOutput>> Prepare(
    std::string_view category, std::vector<point::Point>& points,
    int64_t routing_version, const model::Version& version);

}  // namespace quorvane::engine
