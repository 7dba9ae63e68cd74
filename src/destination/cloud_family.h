#pragma once

// What the cloud kinds share: the worker's default credential chains (set
// once by the program; off in tests, so nothing leaves loopback), the AWS
// client settings, the object name of the object stores, and the mapping
// of a cloud failure to a delivery error.
//
// Thread-safety: pure, or reading the platform (src/cloud) under its lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/aws/client.h"
#include "src/azure/blob.h"
#include "src/base/error.h"
#include "src/cloud/platform.h"
#include "src/destination/kind.h"
#include "src/gcp/auth.h"
#include "src/gcp/client.h"

namespace quorvane::destination {

// The AWS client settings of an AWS kind: its region, the destination's
// client, and static keys when `access_key` is set, else the default chain.
aws::Config AwsConfig(const SendCall& call);

// The Google client settings of a Google kind: the destination's client,
// `endpoint` as the service root when set, and a token source for `scope`
// from, in order, `fixed_token` (never refreshed), `credentials_json`, the
// worker's default credentials. Errors: credentials that do not read, no
// default credentials.
base::Result<gcp::ClientConfig> GcpConfig(const SendCall& call,
                                          std::string_view fixed_token,
                                          std::string_view scope);

// The name of an object: the prefix (default "quorvane/", trailing "/"
// removed), "/", the category, "/", a new "qv_" id, ".", the encoding's
// extension. Compression appends ".gz" itself.
std::string ObjectName(const model::Destination& d, std::string_view category,
                       std::string_view encoding);

// Gzips `body` and appends ".gz" to `name` when `compression` is "gzip";
// the content encoding the upload declares ("gzip", else empty).
base::Result<std::string_view> CompressObject(const model::Destination& d,
                                              std::string& name,
                                              std::string& body);

// The encoding's object extension ("ndjson" for an unknown one).
std::string_view ObjectExtension(std::string_view encoding);

inline constexpr std::string_view kCloudNotConfirmed =
    "云平台未确认投递，请检查资源、凭证、配额及数据格式";
inline constexpr std::string_view kObjectEncodeFailed = "对象存储数据无法编码";

// The delivery error of a cloud failure: unchanged when it already is one;
// else kCloudNotConfirmed (the status from an Azure, then a Google, then
// an AWS answer), authentication for 401, 403 and the AWS access
// codes, retryable for 408, 429, 5xx, throttling and no answer, permanent
// for any other 4xx.
base::Error CloudDeliveryError(const base::Error& err);

// The read-only access check of a cloud kind, on a fresh connection.
// Errors: the platform's own, unclassified; "unsupported cloud probe" for a
// kind without one.
base::Error ProbeCloud(const base::Context& ctx, const model::Destination& d,
                       transport::HttpClient& http);

// The connection probe of a cloud kind of `type` for diagnostics: a sender
// of the working settings, its read-only access check, then closed.
void DiagnoseCloud(const kind::ProbeCall& call, std::string_view type);

}  // namespace quorvane::destination
