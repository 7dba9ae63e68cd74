#pragma once

// The engine's delivery step: one routed branch brought to its destination.
//
// `SendWith` reads the branch's `Prepared` payload, routes it again when it
// was made under another version's routing, then delivers it as its
// destination's kind does (destination::Deliver: through the lane's
// sender, or the engine's shared client where the kind needs no sender),
// and reports the outcome to
// the queue: acknowledged (`Sent`, or `SentAsync` from `SendDeferred`), split
// in halves after a 413 answer, or failed (the engine decides on the error).
// The sender cache keeps one sender per lane between passes (sender_cache.h).
//
// A payload that does not parse and a body that does not decode (for the
// split or the new routing) fail for good with destination::kInvalidBody:
// retrying cannot mend them.
//
// Thread-safety: every method may be called from any thread; one sender is
// used by one lane worker at a time.

#include <memory>

#include "src/base/clock.h"
#include "src/engine/engine.h"
#include "src/engine/sender_cache.h"
#include "src/transport/http_client.h"

namespace quorvane::engine {

// The message of a branch refused for its size even as a single point.
inline constexpr std::string_view kRefusedSize = "Destination 拒绝单条数据大小";

class DeliveryStep final : public Delivery {
 public:
  // `queue` and `clock` must outlive the step; `client` is the engine's
  // shared client, the base of every sender.
  DeliveryStep(Queue* queue, std::shared_ptr<transport::HttpClient> client,
               const base::Clock& clock);

  base::Result<std::shared_ptr<Sender>> SenderFor(
      const store::Work& lane, int64_t version_id,
      const model::Destination& destination) override;
  void ReleaseSender(const store::Work& lane,
                     const std::shared_ptr<Sender>& sender) override;
  void DiscardSender(const store::Work& lane,
                     std::shared_ptr<Sender> sender) override;
  base::Error SendWith(const base::Context& ctx, Sender* sender,
                       const model::Item& item,
                       const model::Version& version) override;
  base::Error SendDeferred(const base::Context& ctx, Sender* sender,
                           const model::Item& item,
                           const model::Version& version,
                           std::future<base::Error>* ack) override;
  void Close() override;

  size_t cached() const { return senders_.size(); }

 private:
  Queue* const queue_;
  const std::shared_ptr<transport::HttpClient> client_;
  SenderCache senders_;
};

}  // namespace quorvane::engine
