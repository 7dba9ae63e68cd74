// AWS S3: the whole branch as one object. Failures go back unchanged and
// are retried, access refusals included: a retry writes a new object.

#include "src/cloud/platform.h"
#include "src/destination/kinds/aws_s3.h"

#include <memory>
#include <string>
#include <utility>

#include "src/aws/client.h"
#include "src/destination/cloud_family.h"
#include "src/destination/encoding.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::aws_s3 {
namespace {

// Lets the client live in a sender's connection slot, which holds only the Connection base type.
struct S3Connection : Connection {
  explicit S3Connection(aws::S3Client c) : client(std::move(c)) {}
  aws::S3Client client;
};

}  // namespace

SendResult Send(const SendCall& call) {
  const model::Destination& d = call.destination;
  // Outlives the raw pointer in `conn`, so a connection placed here stays valid through the Put at
  // the end.
  std::unique_ptr<Connection> scratch;
  base::Result<S3Connection*> conn = Connected<S3Connection>(
      call, &scratch, [&]() -> base::Result<std::unique_ptr<S3Connection>> {
        // Region, credentials and path style are read when the client is built, not again for a
        // send that reuses it.
        return std::make_unique<S3Connection>(
            aws::S3Client(AwsConfig(call), BoolSetting(d, "force_path_style")));
      });
  if (!conn.ok()) return {0, conn.error()};
  const std::string_view encoding = MessageEncoding(d);
  base::Result<EncodedBody> encoded =
      Encode(call.points, call.category, encoding);
  if (!encoded.ok()) return {0, encoded.error()};
  std::string name = ObjectName(d, call.category, encoding);
  // Moves out only the body; the content type stays in `encoded` and is read for the Put below.
  std::string body = std::move(encoded.value().body);
  // Has to run before the Put, which must receive the name, the body and the content encoding that
  // belong together.
  base::Result<std::string_view> content_encoding =
      CompressObject(d, name, body);
  if (!content_encoding.ok()) return {0, content_encoding.error()};
  // The status stays 0 whatever the outcome; success or failure is carried by the error alone.
  return {0, conn.value()->client.Put(
                 call.ctx, {.bucket = kind::String(d.config, "bucket"),
                            .key = name,
                            .body = body,
                            .content_type = encoded.value().content_type,
                            .content_encoding = *content_encoding})};
}

}  // namespace quorvane::destination::kinds::aws_s3

namespace quorvane::destination::kinds::aws_s3 {

void Probe(const kind::ProbeCall& call) {
  cloud::ProbeAws(call, /*destination=*/true, cloud::AwsResource::kBucket);
}

}  // namespace quorvane::destination::kinds::aws_s3
