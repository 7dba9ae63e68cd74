/*
 * Brings one queued branch to its destination and tells the queue what became of it. SendDeferred
 * does the work: it parses the payload, then routes the body again, delivers it, or cuts it in two
 * after a 413, and ends in a single queue call, Transform or SentAsync. An error returned before
 * that call leaves the item untouched, for the caller to retry or fail. SendWith is the same path
 * followed by a wait for the acknowledgement, and the sender methods pass through to the per-lane
 * cache.
 */
#include "src/engine/delivery.h"

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "src/destination/error.h"
#include "src/destination/sender.h"
#include "src/engine/route.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"

namespace quorvane::engine {
namespace {

using base::Error;

// The points of a branch body; a body that does not decode cannot be
// delivered in any form, so it fails for good.
base::Result<std::vector<point::Point>> DecodeBody(std::string_view body) {
  std::vector<point::Point> points;
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  if (!dec->Decode(body, &points,
                   {point::WithPrecision(point::Precision::kNanosecond)})
           .ok()) {
    return destination::PermanentError(std::string(destination::kInvalidBody));
  }
  return points;
}

}  // namespace

DeliveryStep::DeliveryStep(Queue* queue,
                           std::shared_ptr<transport::HttpClient> client,
                           const base::Clock& clock)
    : queue_(queue),
      client_(std::move(client)),
      senders_(
          [client = client_](const model::Destination& d) {
            // The lambda keeps its own reference to the client and copies it from client_ while
            // senders_ is being built, so client_ has to stay declared before senders_ in the
            // class.
            return destination::Sender::New(client, d);
          },
          clock) {}

base::Result<std::shared_ptr<Delivery::Sender>> DeliveryStep::SenderFor(
    const store::Work& lane, int64_t version_id,
    const model::Destination& destination) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<LaneSender> s,
                      senders_.SenderFor(lane, version_id, destination));
  return std::shared_ptr<Delivery::Sender>(std::move(s));
}

void DeliveryStep::ReleaseSender(const store::Work& lane,
                                 const std::shared_ptr<Sender>& sender) {
  senders_.Release(lane, sender.get());
}

void DeliveryStep::DiscardSender(const store::Work& lane,
                                 std::shared_ptr<Sender> sender) {
  // The by-value sender keeps the object alive until the cache has finished with the pointer.
  senders_.Discard(lane, sender.get());
}

void DeliveryStep::Close() { senders_.CloseAll(); }

Error DeliveryStep::SendWith(const base::Context& ctx, Sender* sender,
                             const model::Item& item,
                             const model::Version& version) {
  std::future<Error> ack;
  QV_RETURN_IF_ERROR(SendDeferred(ctx, sender, item, version, &ack));
  // Only the acknowledged path sets a future; after a split or a new routing ack has no shared
  // state, and get() on it would be undefined.
  return ack.valid() ? ack.get() : Error();
}

Error DeliveryStep::SendDeferred(const base::Context& ctx, Sender* sender,
                                 const model::Item& item,
                                 const model::Version& version,
                                 std::future<Error>* ack) {
  // A payload that does not parse holds no body that could ever be sent.
  base::Result<Prepared> parsed = UnmarshalPrepared(item.payload);
  if (!parsed.ok()) {
    return destination::PermanentError(std::string(destination::kInvalidBody));
  }
  const Prepared& p = *parsed;

  // Made under another version's routing: routed again under this one.
  const bool as_prepared =
      p.routing_version == item.version_id ||
      (p.destination_id.empty() && !version.flow.routing.has_value());
  // For example, a payload of routing version 7 with a destination is routed again on an item of
  // version 9; one without a destination goes out as it stands if the flow has no routing.
  if (!as_prepared) {
    QV_ASSIGN_OR_RETURN(std::vector<point::Point> points, DecodeBody(p.body));
    QV_ASSIGN_OR_RETURN(
        std::vector<store::TransformOutput> outputs,
        Prepare(item.category, points, item.version_id, version));
    return queue_->Transform(item, outputs, 0);
  }

  base::Result<model::Destination> dest = version.Target(p.destination_id);
  if (!dest.ok()) {
    return destination::PermanentError(dest.error().message());
  }
  const destination::SendResult r =
      destination::Deliver(ctx, sender != nullptr ? sender->client() : nullptr,
                           client_, *dest, item.category, p.body);
  if (!r.error.ok()) return r.error;
  if (r.status != 413) {
    *ack = queue_->SentAsync(item, p.count, dest->id);
    return {};
  }

  // The destination refused the size: the branch goes back as two halves.
  QV_ASSIGN_OR_RETURN(std::vector<point::Point> points, DecodeBody(p.body));
  if (points.size() < 2) {
    return destination::PermanentError(std::string(kRefusedSize));
  }
  // Nine points give halves of 4 and 5, in order; a half that is refused again is split on its own
  // later delivery.
  const size_t half = points.size() / 2;
  const std::span<const point::Point> all(points);
  std::vector<store::TransformOutput> outputs;
  for (std::span<const point::Point> part :
       {all.subspan(0, half), all.subspan(half)}) {
    QV_ASSIGN_OR_RETURN(std::vector<store::TransformOutput> o,
                        EncodeOutputs(item.category, part, {p.destination_id},
                                      p.routing_version));
    for (store::TransformOutput& out : o) outputs.push_back(std::move(out));
  }
  // Both halves go in one call, after all the encoding, so a failure above returns before the
  // queue has changed.
  return queue_->Transform(item, outputs, 0);
}

}  // namespace quorvane::engine
