/*
 * Validates an Azure Blob destination and stores a batch of points there as a single blob. Check
 * tests the container name, the URL and the fields of the chosen auth_mode without any network
 * call; Open later turns the same settings into a client, so the two must agree on mode names and
 * defaults. Send gets its client through Connected, then encodes, names, compresses and uploads in
 * that order. Probe opens a client of its own and only reads from the container, so testing the
 * settings leaves no blob behind.
 */
#include "src/destination/kinds/azure_blob.h"

#include <memory>
#include <string>
#include <utility>

#include "src/azure/blob.h"
#include "src/base/strconv.h"
#include "src/base/url.h"
#include "src/cloud/platform.h"
#include "src/destination/checks.h"
#include "src/destination/cloud_family.h"
#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::azure_blob {
namespace {

using base::Error;

// Azure's container names: 3 to 63 bytes of lower-case letters, digits and
// hyphens, beginning and ending with a letter or digit, no two hyphens in a
// row.
bool Container(std::string_view s) {
  if (s.size() < 3 || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    // The i == 0 test comes before s[i - 1], which keeps the index in range. "a--b" fails at i =
    // 2, where the previous byte is also a hyphen, and "ab-" fails on its last byte.
    if (c != '-' || i == 0 || i + 1 == s.size() || s[i - 1] == '-') {
      return false;
    }
  }
  return true;
}

// The first value of `key` in parsed query values, or empty.
std::string_view First(const base::URLValues& values, const std::string& key) {
  // The returned view points into `values`, so the map must outlive it. A temporary map is fine
  // only within the same full expression, as in Probe.
  auto it = values.find(key);
  return it == values.end() || it->second.empty()
             ? std::string_view()
             : std::string_view(it->second.front());
}

}  // namespace

Error Check(const model::Destination& d) {
  const base::json::Value& config = d.config;
  if (!Container(kind::String(config, "container"))) {
    return Error::New("Azure container 应为 3–63 位小写字母、数字或单个连字符");
  }
  base::Result<base::URL> u =
      base::ParseURL(RecordOrSetting(d.url, config, "url"));
  // The query must be empty because Open overwrites it with the token in sas mode, and anything
  // typed there would be lost.
  if (!u.ok() || !u->raw_query.empty()) {
    return Error::New("Azure URL 不含 SAS 或其他查询参数；SAS 填入独立字段");
  }
  const std::string_view mode = kind::String(config, "auth_mode", "default");
  if (mode == "default") {
    // This mode authenticates with a token that Open obtains, not with a signature made from a
    // key, so the scheme has to be https.
    if (u->scheme != "https")
      return Error::New("Azure 默认身份认证须使用 HTTPS");
    return Error();
  }
  if (mode == "shared_key") {
    if (kind::String(config, "account_name").empty()) {
      return Error::New("Azure Shared Key 缺少 account_name");
    }
    // The decoded key is used only to prove that the secret is non-empty Base64. Open hands the
    // original text to NewSharedKey.
    base::Result<std::string> key =
        base::Base64Decode(kind::String(config, "account_secret"));
    if (!key.ok() || key->empty()) {
      return Error::New("Azure account_secret 须为有效 Base64 账户密钥");
    }
    return Error();
  }
  if (mode == "sas") {
    std::string_view sas = kind::String(config, "sas_token");
    // A token copied with its leading '?' is accepted. Left in place, the mark would become part
    // of the first key, turning "sr" into "?sr".
    if (!sas.empty() && sas.front() == '?') sas.remove_prefix(1);
    Error parse_error;
    const base::URLValues values = base::ParseQuery(sas, &parse_error);
    if (!parse_error.ok() || First(values, "sig").empty()) {
      return Error::New("Azure sas_token 缺少有效签名");
    }
    // sr=c marks a token for a whole container. Without it the token must be an account one: ss=bf
    // with srt=co passes, since the services include b and the resource types include o. A token
    // with only sr=b has neither field and is refused.
    if (First(values, "sr") == "c") return Error();
    if (First(values, "ss").find('b') != std::string_view::npos &&
        First(values, "srt").find('o') != std::string_view::npos) {
      return Error();
    }
    return Error::New(
        "Azure SAS 须为容器范围，或允许 Blob 对象的账户范围；不支持单个 Blob "
        "范围");
  }
  return Error::New("Azure auth_mode 应为 default、shared_key 或 sas");
}

}  // namespace quorvane::destination::kinds::azure_blob

// The branch as one block blob, in one request; failures classified by the
// cloud rule (401 and 403 are authentication failures, other 4xx
// permanent).

namespace quorvane::destination::kinds::azure_blob {
namespace {

// Owns the client, and derives from Connection so that Connected can hold it through the base
// type.
struct BlobConnection : Connection {
  explicit BlobConnection(std::unique_ptr<azure::BlobClient> c)
      : client(std::move(c)) {}
  std::unique_ptr<azure::BlobClient> client;
};

// Builds a client for the configured auth_mode and reports bad settings as an error. The HTTP
// pointer is made from an empty shared_ptr, so copies of it never delete the borrowed client.
base::Result<std::unique_ptr<BlobConnection>> Open(const SendCall& call) {
  const model::Destination& d = call.destination;
  const base::json::Value& config = d.config;
  azure::BlobOptions options;
  options.service_url = std::string(RecordOrSetting(d.url, config, "url"));
  // The sender's client outlives every send; the blob client borrows it.
  options.http = std::shared_ptr<transport::HttpClient>(
      std::shared_ptr<transport::HttpClient>(), &call.http);
  const std::string_view mode = kind::String(config, "auth_mode", "default");
  if (mode == "sas") {
    QV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(options.service_url));
    std::string_view sas = kind::String(config, "sas_token");
    if (!sas.empty() && sas.front() == '?') sas.remove_prefix(1);
    // The token travels as the query of the service URL, so in this mode neither a shared key nor
    // a token source is set.
    u.raw_query = std::string(sas);
    options.service_url = u.String();
  } else if (mode == "shared_key") {
    QV_ASSIGN_OR_RETURN(
        azure::SharedKey key,
        azure::NewSharedKey(kind::String(config, "account_name"),
                            kind::String(config, "account_secret")));
    options.shared_key = std::move(key);
  } else {
    // Every mode other than sas and shared_key lands here; Check is what turns unknown names away.
    // The factory may be unset, and then opening fails before a request is made.
    auto make = cloud::GetPlatform().azure;
    if (!make) {
      return base::Error::New("no default Azure credential on this worker");
    }
    options.token = make(options.http);
  }
  QV_ASSIGN_OR_RETURN(std::unique_ptr<azure::BlobClient> client,
                      azure::BlobClient::New(std::move(options)));
  return std::make_unique<BlobConnection>(std::move(client));
}

}  // namespace

SendResult Send(const SendCall& call) {
  const model::Destination& d = call.destination;
  // Declared ahead of `conn` and kept to the end of the call, since Connected may place the
  // connection that `conn` points to in it.
  std::unique_ptr<Connection> scratch;
  base::Result<BlobConnection*> conn =
      Connected<BlobConnection>(call, &scratch, [&] { return Open(call); });
  if (!conn.ok()) return {0, CloudDeliveryError(conn.error())};
  // Comes after the connection is obtained, so unusable credentials are reported even for an empty
  // batch, while no empty blob is written.
  if (call.points.empty()) return {};
  const std::string_view encoding = MessageEncoding(d);
  base::Result<EncodedBody> encoded =
      Encode(call.points, call.category, encoding);
  // Permanent, because encoding the same points again would give the same failure.
  if (!encoded.ok()) {
    return {0, PermanentError(std::string(kObjectEncodeFailed))};
  }
  std::string name = ObjectName(d, call.category, encoding);
  // Only the body is moved out; content_type is still read from `encoded` for the upload below.
  std::string body = std::move(encoded.value().body);
  // Must run before the upload, as it can alter both name and body: with gzip, a name ending in
  // ".ndjson" becomes ".ndjson.gz".
  base::Result<std::string_view> content_encoding =
      CompressObject(d, name, body);
  if (!content_encoding.ok()) return {0, content_encoding.error()};
  return {0, CloudDeliveryError(conn.value()->client->UploadBlockBlob(
                 call.ctx, {.container = kind::String(d.config, "container"),
                            .name = name,
                            .body = body,
                            .content_type = encoded.value().content_type,
                            .content_encoding = *content_encoding}))};
}

base::Error Probe(const SendCall& call) {
  base::Result<std::unique_ptr<BlobConnection>> conn = Open(call);
  if (!conn.ok()) return conn.error();
  const base::json::Value& config = call.destination.config;
  const std::string_view container = kind::String(config, "container");
  if (kind::String(config, "auth_mode", "default") == "sas") {
    std::string_view sas = kind::String(config, "sas_token");
    if (!sas.empty() && sas.front() == '?') sas.remove_prefix(1);
    // A container token is tested by listing at most one blob; all other credentials are tested by
    // reading the container's properties. An empty container still passes the listing, since only
    // its error is returned.
    if (First(base::ParseQuery(sas), "sr") == "c") {
      return conn.value()->client->ListBlobs(call.ctx, container, 1).error();
    }
  }
  return conn.value()->client->GetContainerProperties(call.ctx, container);
}

void Diagnose(const kind::ProbeCall& call) {
  DiagnoseCloud(call, kAzureBlob.row.type);
}

}  // namespace quorvane::destination::kinds::azure_blob
