/*
 * Stores a batch of points as a single bucket object. Send gets a connection from Connect, encodes
 * the whole batch, names the object, compresses it where configured and inserts it once. Probe
 * takes the same connection path but only looks up the bucket. Check vets the endpoint and
 * credential settings without connecting, and Diagnose hands its call to the shared cloud code
 * together with this kind's type name.
 */
#include "src/destination/kinds/gcp_cloud_storage.h"

#include "src/destination/checks.h"

namespace quorvane::destination::kinds::gcp_cloud_storage {

base::Error Check(const model::Destination& d) {
  QV_RETURN_IF_ERROR(CheckCloudEndpoint(d.config));
  return CheckCloudCredentials(d.config);
}

}  // namespace quorvane::destination::kinds::gcp_cloud_storage

// The branch as one object, in one media upload; failures classified by
// the cloud rule (401 and 403 are authentication failures, a missing
// bucket and other 4xx permanent).

#include <memory>
#include <string>
#include <utility>

#include "src/destination/cloud_family.h"
#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/gcp/client.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::gcp_cloud_storage {
namespace {

struct StorageConnection : Connection {
  explicit StorageConnection(gcp::StorageClient c) : client(std::move(c)) {}
  gcp::StorageClient client;
};

// The returned pointer does not own the connection, so callers declare `scratch` first and keep it
// in scope until their last use of the pointer.
base::Result<StorageConnection*> Connect(
    const SendCall& call, std::unique_ptr<Connection>* scratch) {
  return Connected<StorageConnection>(
      call, scratch, [&]() -> base::Result<std::unique_ptr<StorageConnection>> {
        const model::Destination& d = call.destination;
        QV_ASSIGN_OR_RETURN(
            gcp::ClientConfig config,
            GcpConfig(call, RecordOrSetting(d.token, d.config, "token"),
                      gcp::kScopeStorageReadWrite));
        return std::make_unique<StorageConnection>(
            gcp::StorageClient(std::move(config)));
      });
}

}  // namespace

SendResult Send(const SendCall& call) {
  const model::Destination& d = call.destination;
  std::unique_ptr<Connection> scratch;
  base::Result<StorageConnection*> conn = Connect(call, &scratch);
  if (!conn.ok()) return {0, CloudDeliveryError(conn.error())};
  // Tested after Connect, so a connection that cannot be made is reported even for an empty batch;
  // otherwise no points means success with no object.
  if (call.points.empty()) return {};
  const std::string_view encoding = MessageEncoding(d);
  base::Result<EncodedBody> encoded =
      Encode(call.points, call.category, encoding);
  // The encoder's own error is replaced by a fixed message and marked permanent, so it skips the
  // cloud classification.
  if (!encoded.ok()) {
    return {0, PermanentError(std::string(kObjectEncodeFailed))};
  }
  std::string name = ObjectName(d, call.category, encoding);
  // Only the body is moved out; `encoded` must stay in scope because its content type is read for
  // the insert.
  std::string body = std::move(encoded.value().body);
  // Name and body are passed as mutable strings, so the insert has to follow: with line_protocol
  // and gzip the stored name ends in ".lp.gz".
  base::Result<std::string_view> content_encoding =
      CompressObject(d, name, body);
  if (!content_encoding.ok()) return {0, content_encoding.error()};
  return {0, CloudDeliveryError(conn.value()->client.Insert(
                 call.ctx, {.bucket = kind::String(d.config, "bucket"),
                            .name = name,
                            .body = body,
                            .content_type = encoded.value().content_type,
                            .content_encoding = *content_encoding}))};
}

// Returns connection and lookup errors as they come, without the delivery classification that Send
// applies.
base::Error Probe(const SendCall& call) {
  std::unique_ptr<Connection> scratch;
  QV_ASSIGN_OR_RETURN(StorageConnection * conn, Connect(call, &scratch));
  return conn->client.GetBucket(
      call.ctx, kind::String(call.destination.config, "bucket"));
}

void Diagnose(const kind::ProbeCall& call) {
  DiagnoseCloud(call, kGcpCloudStorage.row.type);
}

}  // namespace quorvane::destination::kinds::gcp_cloud_storage
