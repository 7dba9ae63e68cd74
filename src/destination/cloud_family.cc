/*
 * Turns a destination's settings into AWS and Google client configurations, names and compresses
 * stored objects, and reduces the failures of three clouds to one delivery error. Settings are
 * read first, and the worker's default credential chains from GetPlatform are consulted only when
 * the settings supply no credentials. For diagnostics, DiagnoseCloud builds a temporary sender,
 * hands its destination and client to ProbeCloud, and that runs the kind's own cloud_check. Both
 * client configurations point at the call's HTTP client without owning it, so neither may be used
 * after that client is gone.
 */
#include "src/destination/cloud_family.h"

#include <utility>

#include "src/aws/error.h"
#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/destination/sender.h"
#include "src/kind/config.h"
#include "src/transport/gzip.h"
#include "src/transport/tls.h"
#include "src/uniqid/xid.h"

namespace quorvane::destination {

// The HTTP client is wrapped in a shared_ptr that aliases an empty owner: it carries the address
// but no reference count, so dropping the configuration never deletes the client.
aws::Config AwsConfig(const SendCall& call) {
  const base::json::Value& config = call.destination.config;
  aws::Config c;
  c.region = std::string(kind::String(config, "region"));
  c.endpoint = std::string(kind::String(config, "endpoint"));
  // The sender's client outlives every send; the AWS client borrows it.
  c.http = std::shared_ptr<transport::HttpClient>(
      std::shared_ptr<transport::HttpClient>(), &call.http);
  const std::string_view access_key = kind::String(config, "access_key");
  if (!access_key.empty()) {
    c.credentials = aws::StaticCredentials(
        {std::string(access_key),
         std::string(kind::String(config, "secret_key")),
         std::string(kind::String(config, "session_token"))});
  } else if (aws::CredentialSource chain = cloud::GetPlatform().aws) {
    c.credentials = std::move(chain);
  } else {
    // This function has no error result, so a missing chain is turned into a source that fails
    // when credentials are asked for. GcpConfig reports the same situation at once.
    c.credentials = [](const base::Context&) -> base::Result<aws::Credentials> {
      return base::Error::New("no default AWS credential chain on this worker");
    };
  }
  return c;
}

base::Result<gcp::ClientConfig> GcpConfig(const SendCall& call,
                                          std::string_view fixed_token,
                                          std::string_view scope) {
  const base::json::Value& config = call.destination.config;
  gcp::ClientConfig c;
  // The sender's client outlives every send; the Google client and its
  // token exchanges borrow it.
  c.http = std::shared_ptr<transport::HttpClient>(
      std::shared_ptr<transport::HttpClient>(), &call.http);
  const std::string_view endpoint = kind::String(config, "endpoint");
  if (!endpoint.empty()) c.base_url = gcp::EndpointBase(endpoint);
  // A fixed token ends the search here, so `credentials_json` is neither read nor parsed, and
  // `scope` goes unused.
  if (!fixed_token.empty()) {
    c.token = gcp::FixedToken(std::string(fixed_token));
    return c;
  }
  std::string text(kind::String(config, "credentials_json"));
  if (text.empty()) {
    gcp::DefaultCredentials chain = cloud::GetPlatform().gcp;
    if (!chain) {
      return base::Error::New("no default Google credentials on this worker");
    }
    // The default chain yields credential text too, so both origins pass through the same parser
    // below and fail in the same way.
    QV_ASSIGN_OR_RETURN(text, chain());
  }
  QV_ASSIGN_OR_RETURN(gcp::Credentials creds, gcp::ParseCredentials(text));
  c.token = gcp::NewTokenSource(std::move(creds), std::string(scope),
                                {.http = c.http});
  return c;
}

std::string_view ObjectExtension(std::string_view encoding) {
  if (encoding == "json") return "json";
  if (encoding == "text") return "log";
  if (encoding == "line_protocol") return "lp";
  if (encoding == "protobuf") return "pb";
  return "ndjson";
}

base::Result<std::string_view> CompressObject(const model::Destination& d,
                                              std::string& name,
                                              std::string& body) {
  if (kind::String(d.config, "compression", "none") != "gzip") {
    return std::string_view();
  }
  // The name changes only after compression has succeeded; on an error the caller's name keeps its
  // old extension.
  QV_ASSIGN_OR_RETURN(body, transport::Gzip(body));
  name += ".gz";
  return std::string_view("gzip");
}

// With key_prefix "logs//", category "metric" and encoding "text" the result is "logs/metric/", a
// new id and ".log"; CompressObject may then make that ".log.gz". A key_prefix that is not a
// string counts as absent. The new id gives each call its own name, so a caller that must address
// the same object again has to keep the returned one.
std::string ObjectName(const model::Destination& d, std::string_view category,
                       std::string_view encoding) {
  const base::json::Value* v = d.config.Find("key_prefix");
  std::string prefix =
      v != nullptr && v->is_string() ? v->string_value() : "quorvane/";
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/" + std::string(category) + "/" + uniqid::XID("qv_") + "." +
         std::string(ObjectExtension(encoding));
}

base::Error CloudDeliveryError(const base::Error& err) {
  if (err.ok() || AsError(err) != nullptr) return err;
  // Stays 0 when no cloud answer is found in the error, which leaves both flags false and the
  // failure retryable.
  int status = 0;
  if (const azure::ResponseError* e = azure::AsResponseError(err)) {
    status = e->status;
  }
  if (const gcp::ApiError* e = gcp::AsApiError(err)) status = e->status;
  const aws::ApiError* api = aws::AsApiError(err);
  if (api != nullptr) status = api->status;
  bool auth = status == 401 || status == 403;
  if (api != nullptr) {
    const std::string& code = api->code;
    // The error code overrides the HTTP status, and must do so before `permanent` is computed. A
    // ThrottlingException sent with status 400 would otherwise count as permanent; rewritten to
    // 429 it is retried. An ExpiredTokenException with 400 likewise becomes an authentication
    // failure.
    if (code == "ThrottlingException" || code == "LimitExceededException" ||
        code == "ServiceUnavailableException") {
      status = 429;
    } else if (code == "AccessDeniedException" ||
               code == "ExpiredTokenException" ||
               code == "InvalidSignatureException" ||
               code == "UnrecognizedClientException") {
      status = 403;
      auth = true;
    }
  }
  // Authentication failures are excluded, so 401 and 403 set `auth` alone and the two flags are
  // never both true.
  const bool permanent =
      status >= 400 && status <= 499 && status != 408 && status != 429 && !auth;
  return NewError(Error{.message = std::string(kCloudNotConfirmed),
                        .permanent = permanent,
                        .auth = auth});
}

base::Error ProbeCloud(const base::Context& ctx, const model::Destination& d,
                       transport::HttpClient& http) {
  const Kind* k = FindKind(d.Kind());
  if (k == nullptr || k->cloud_check == nullptr) {
    return base::Error::New("unsupported cloud probe");
  }
  // No connection slot: nothing the sender keeps is reused or filled.
  return k->cloud_check({ctx, d, http, "", "", {}, nullptr});
}

void DiagnoseCloud(const kind::ProbeCall& call, std::string_view type) {
  // `url` and `token` are copied into their own members as well as staying in the configuration,
  // because the destination has separate fields for them.
  model::Destination d;
  d.name = "诊断";
  d.url = std::string(kind::String(call.config, "url"));
  d.token = std::string(kind::String(call.config, "token"));
  d.type = std::string(type);
  d.config = call.config;
  base::Result<std::shared_ptr<Sender>> sender = Sender::New(nullptr, d);
  if (!sender.ok()) return kind::ServiceOutcome(call.checks, sender.error());
  // The check borrows the sender's client and destination, so it has to finish before Close. The
  // error is kept aside, so the sender is closed whether or not the check succeeded, and the
  // outcome is reported last.
  base::Error err =
      ProbeCloud(call.ctx, (*sender)->destination(), *(*sender)->http());
  (*sender)->Close();
  kind::ServiceOutcome(call.checks, err);
}

}  // namespace quorvane::destination
