#include "src/destination/kinds/aws_sqs.h"

#include <memory>
#include <string>
#include <utility>

#include "src/aws/client.h"
#include "src/cloud/platform.h"
#include "src/destination/cloud_family.h"
#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"
#include "src/uniqid/xid.h"

// One message per point, in order, one request each. A failed send is
// retried by the engine like any other failure, access refusals included;
// the points sent before it go again then.

namespace quorvane::destination::kinds::aws_sqs {
namespace {

// The service's limit on one message body.
constexpr size_t kMaxMessage = 1 << 20;

struct SqsConnection : Connection {
  explicit SqsConnection(aws::SqsClient c) : client(std::move(c)) {}
  aws::SqsClient client;
};

}  // namespace

// SQS bodies are text.
base::Error Check(const model::Destination& d) {
  if (kind::String(d.config, "encoding") == "protobuf") {
    return base::Error::New("SQS 不支持二进制 protobuf；请选择文本编码");
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::aws_sqs

namespace quorvane::destination::kinds::aws_sqs {

SendResult Send(const SendCall& call) {
  const base::json::Value& config = call.destination.config;
  std::unique_ptr<Connection> scratch;
  base::Result<SqsConnection*> conn = Connected<SqsConnection>(
      call, &scratch, [&]() -> base::Result<std::unique_ptr<SqsConnection>> {
        return std::make_unique<SqsConnection>(aws::SqsClient(AwsConfig(call)));
      });
  if (!conn.ok()) return {0, conn.error()};
  const std::string_view queue_url = kind::String(config, "queue_url");
  const std::string_view group = kind::String(config, "message_group_id");
  for (const point::Point& pt : call.points) {
    base::Result<std::string> body = EncodeMessage(call, pt);
    if (!body.ok()) return {0, body.error()};
    if (body.value().size() > kMaxMessage) {
      return {0, PermanentError("SQS 单条消息超过 1 MiB")};
    }
    const std::string dedup = group.empty() ? "" : uniqid::XID("qv_");
    base::Result<std::string> sent = conn.value()->client.Send(
        call.ctx, {.queue_url = queue_url,
                   .body = body.value(),
                   .group_id = group,
                   .deduplication_id = dedup});
    if (!sent.ok()) {
      return {0, base::Error::Wrapf("SQS 未确认消息", sent.error())};
    }
  }
  return {};
}

}  // namespace quorvane::destination::kinds::aws_sqs

namespace quorvane::destination::kinds::aws_sqs {

void Probe(const kind::ProbeCall& call) {
  cloud::ProbeAws(call, /*destination=*/true, cloud::AwsResource::kQueue);
}

}  // namespace quorvane::destination::kinds::aws_sqs
