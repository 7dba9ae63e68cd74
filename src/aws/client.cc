#include "src/aws/client.h"

#include <utility>

#include "src/aws/error.h"
#include "src/base/json/parse.h"
#include "src/base/json_writer.h"

namespace quorvane::aws {
namespace {

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<int64_t> IntMember(const base::json::Value& obj,
                                 std::string_view key) {
  const base::json::Value* v = obj.Find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return static_cast<int64_t>(v->AsDouble());
}

base::Result<base::json::Value> AnswerObject(std::string_view body) {
  if (body.size() > kMaxAnswer) {
    return base::Error::New("AWS answer larger than 1 MiB");
  }
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::json::Value::MakeObject();
  }
  base::Result<base::json::Value> doc =
      base::json::Parse(body, {.max_depth = 32});
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New("AWS answer is not an object");
  return doc;
}

transport::HttpRequest JsonRequest(std::string url, std::string_view target,
                                   std::string_view content_type,
                                   std::string body) {
  transport::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", std::string(content_type)},
                 {"X-Amz-Target", std::string(target)}};
  req.body = std::move(body);
  req.read_body_bytes = kMaxAnswer + 1;
  return req;
}

}  // namespace

CredentialSource StaticCredentials(Credentials creds) {
  return [creds = std::move(creds)](const base::Context&)
             -> base::Result<Credentials> { return creds; };
}

Client::Client(Config config) : config_(std::move(config)) {
  config_.endpoint = TrimSlash(std::move(config_.endpoint));
  if (config_.http == nullptr) config_.http = transport::DefaultHttpClient();
  if (!config_.now) config_.now = [] { return std::chrono::system_clock::now(); };
}

std::string Client::BaseURL(std::string_view prefix) const {
  if (!config_.endpoint.empty()) return config_.endpoint;
  return "https://" + std::string(prefix) + "." + config_.region +
         ".amazonaws.com";
}

base::Result<transport::HttpResponse> Client::Call(
    const base::Context& ctx, transport::HttpRequest req,
    std::string_view service, std::string_view operation, bool s3) const {
  if (!config_.credentials) {
    return base::Error::New(std::string(operation) + ": no AWS credentials");
  }
  QV_ASSIGN_OR_RETURN(Credentials creds, config_.credentials(ctx));
  QV_RETURN_IF_ERROR(Sign(&req, creds,
                          {.region = config_.region, .service = service,
                           .s3 = s3},
                          config_.now()));
  base::Result<transport::HttpResponse> resp = config_.http->Do(ctx, req);
  if (!resp.ok()) {
    return base::Error::Wrap(std::string(operation), resp.error());
  }
  if (resp.value().status < 200 || resp.value().status > 299) {
    return ResponseError(operation, resp.value());
  }
  return resp;
}

std::string S3Client::ObjectURL(std::string_view bucket,
                                std::string_view key) const {
  const std::string path = "/" + UriEncode(key, true);
  const std::string& endpoint = config().endpoint;
  if (path_style_) {
    return BaseURL("s3") + "/" + UriEncode(bucket, false) + path;
  }
  if (endpoint.empty()) {
    return "https://" + std::string(bucket) + ".s3." + config().region +
           ".amazonaws.com" + path;
  }
  // Virtual-hosted addressing of an override: the bucket before its host.
  const size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos) return endpoint + path;
  return endpoint.substr(0, scheme_end + 3) + std::string(bucket) + "." +
         endpoint.substr(scheme_end + 3) + path;
}

base::Error S3Client::Put(const base::Context& ctx,
                          const PutObject& put) const {
  transport::HttpRequest req;
  req.method = "PUT";
  req.url = ObjectURL(put.bucket, put.key);
  req.headers.push_back({"Content-Type", std::string(put.content_type)});
  if (!put.content_encoding.empty()) {
    req.headers.push_back(
        {"Content-Encoding", std::string(put.content_encoding)});
  }
  req.body = std::string(put.body);
  req.read_body_bytes = kMaxErrorBody;
  return Call(ctx, std::move(req), "s3", "S3 PutObject", true).error();
}

base::Result<std::string> S3Client::Get(const base::Context& ctx,
                                        std::string_view bucket,
                                        std::string_view key) const {
  transport::HttpRequest req;
  req.url = ObjectURL(bucket, key);
  QV_ASSIGN_OR_RETURN(transport::HttpResponse resp,
                      Call(ctx, std::move(req), "s3", "S3 GetObject", true));
  return std::move(resp.body);
}

base::Result<std::string> SqsClient::Send(const base::Context& ctx,
                                          const SendMessage& msg) const {
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("QueueUrl", msg.queue_url);
  w.StringMember("MessageBody", msg.body);
  w.OptString("MessageGroupId", msg.group_id);
  w.OptString("MessageDeduplicationId", msg.deduplication_id);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  QV_ASSIGN_OR_RETURN(
      transport::HttpResponse resp,
      Call(ctx,
           JsonRequest(BaseURL("sqs") + "/", "AmazonSQS.SendMessage",
                       "application/x-amz-json-1.0", std::move(body)),
           "sqs", "SQS SendMessage", false));
  QV_ASSIGN_OR_RETURN(base::json::Value doc, AnswerObject(resp.body));
  const base::json::Value* id = doc.Find("MessageId");
  return id != nullptr && id->is_string() ? id->string_value() : "";
}

base::Result<RejectedEvents> DecodePutLogEvents(std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::json::Value doc, AnswerObject(body));
  RejectedEvents out;
  const base::json::Value* info = doc.Find("rejectedLogEventsInfo");
  if (info == nullptr || !info->is_object()) return out;
  out.too_new_start = IntMember(*info, "tooNewLogEventStartIndex");
  out.too_old_end = IntMember(*info, "tooOldLogEventEndIndex");
  out.expired_end = IntMember(*info, "expiredLogEventEndIndex");
  return out;
}

base::Result<std::vector<std::string>> DecodeLogStreams(std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::json::Value doc, AnswerObject(body));
  std::vector<std::string> names;
  const base::json::Value* streams = doc.Find("logStreams");
  if (streams == nullptr || !streams->is_array()) return names;
  for (const base::json::Value& s : streams->array()) {
    if (!s.is_object()) continue;
    const base::json::Value* name = s.Find("logStreamName");
    if (name != nullptr && name->is_string()) {
      names.push_back(name->string_value());
    }
  }
  return names;
}

base::Result<RejectedEvents> LogsClient::PutLogEvents(
    const base::Context& ctx, std::string_view group, std::string_view stream,
    const std::vector<LogEvent>& events) const {
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("logGroupName", group);
  w.StringMember("logStreamName", stream);
  w.Key("logEvents");
  w.BeginArray();
  for (const LogEvent& e : events) {
    w.BeginObject();
    w.IntMember("timestamp", e.timestamp_ms);
    w.StringMember("message", e.message);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  QV_ASSIGN_OR_RETURN(
      transport::HttpResponse resp,
      Call(ctx,
           JsonRequest(BaseURL("logs") + "/", "Logs_20140328.PutLogEvents",
                       "application/x-amz-json-1.1", std::move(body)),
           "logs", "CloudWatch Logs PutLogEvents", false));
  return DecodePutLogEvents(resp.body);
}

base::Result<std::vector<std::string>> LogsClient::DescribeLogStreams(
    const base::Context& ctx, std::string_view group, std::string_view prefix,
    int limit) const {
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("logGroupName", group);
  w.StringMember("logStreamNamePrefix", prefix);
  w.IntMember("limit", limit);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  QV_ASSIGN_OR_RETURN(
      transport::HttpResponse resp,
      Call(ctx,
           JsonRequest(BaseURL("logs") + "/",
                       "Logs_20140328.DescribeLogStreams",
                       "application/x-amz-json-1.1", std::move(body)),
           "logs", "CloudWatch Logs DescribeLogStreams", false));
  return DecodeLogStreams(resp.body);
}

}  // namespace quorvane::aws
