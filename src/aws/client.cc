/*
 * Builds, signs and sends HTTP requests to S3, SQS and CloudWatch Logs and turns the answers into
 * plain values. The service methods shape a request and hand it to Client::Call, which obtains
 * credentials, signs, sends and lets only 2xx answers through. SQS and Logs requests share
 * JsonRequest, and their decoders start from AnswerObject. Ranged S3 reads run as a chain: Open
 * makes the first request itself, Accept takes an answer and starts a thread for the next range,
 * and Read joins that thread before using its result.
 */
#include "src/aws/client.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "src/aws/error.h"
#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"

namespace quorvane::aws {
namespace {

// Strips all trailing slashes, because callers append "/" or a path that starts with one. An
// endpoint made up only of slashes ends up empty and so counts as no override.
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A number passes through a double and loses any fraction: 3.7 gives 3. A missing member and one
// of another type both give nullopt.
std::optional<int64_t> IntMember(const base::json::Value& obj,
                                 std::string_view key) {
  const base::json::Value* v = obj.Find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return static_cast<int64_t>(v->AsDouble());
}

// The common first step of the JSON decoders: a successful result is always an object, so they can
// call Find on it without checking.
base::Result<base::json::Value> AnswerObject(std::string_view body,
                                             size_t max = kMaxAnswer) {
  // The size is checked before parsing, so an oversized body costs no parse. The message shows
  // whole MiB: 24 << 20 shifted back by 20 is 24.
  if (body.size() > max) {
    return base::Error::New("AWS answer larger than " +
                            std::to_string(max >> 20) + " MiB");
  }
  // A blank body counts as an object without members, so the decoders return their empty result
  // instead of a parse error.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::json::Value::MakeObject();
  }
  base::Result<base::json::Value> doc =
      base::json::Parse(body, {.max_depth = 32});
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New("AWS answer is not an object");
  return doc;
}

// Missing, non-string and empty members all come back as an empty string; a caller that must tell
// them apart needs Find.
std::string StringMember(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = obj.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

// The total of "bytes <first>-<last>/<total>"; nullopt when it is not that.
std::optional<uint64_t> RangeTotal(std::string_view content_range) {
  const size_t slash = content_range.rfind('/');
  if (!content_range.starts_with("bytes ") || slash == std::string_view::npos) {
    return std::nullopt;
  }
  base::Result<uint64_t> total =
      base::ParseUint(content_range.substr(slash + 1));
  if (!total.ok()) return std::nullopt;
  return *total;
}

// Both JSON services are addressed this way: the operation is named in X-Amz-Target rather than in
// the URL. The content type differs by service, 1.0 for SQS and 1.1 for Logs.
transport::HttpRequest JsonRequest(std::string url, std::string_view target,
                                   std::string_view content_type,
                                   std::string body) {
  transport::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", std::string(content_type)},
                 {"X-Amz-Target", std::string(target)}};
  req.body = std::move(body);
  // One byte above the limit, so that AnswerObject can tell a body that is too large from one that
  // just fits.
  req.read_body_bytes = kMaxAnswer + 1;
  return req;
}

}  // namespace

// The returned function owns its copy of the key and hands out the same one on every request; the
// context is not used.
CredentialSource StaticCredentials(Credentials creds) {
  return [creds = std::move(creds)](const base::Context&)
             -> base::Result<Credentials> { return creds; };
}

// Fills in the defaults for the HTTP client and the clock, so Call can use both without a check.
// Credentials get no default; Call tests for them.
Client::Client(Config config) : config_(std::move(config)) {
  config_.endpoint = TrimSlash(std::move(config_.endpoint));
  if (config_.http == nullptr) config_.http = transport::DefaultHttpClient();
  if (!config_.now) config_.now = [] { return std::chrono::system_clock::now(); };
}

// With an override set the prefix has no effect: every service then goes to the same endpoint.
std::string Client::BaseURL(std::string_view prefix) const {
  if (!config_.endpoint.empty()) return config_.endpoint;
  return "https://" + std::string(prefix) + "." + config_.region +
         ".amazonaws.com";
}

// Callers see a response only when its status is 2xx, so they need not check for failure. Those
// that care which 2xx it was, as Accept does with 206, still look at the status.
base::Result<transport::HttpResponse> Client::Call(
    const base::Context& ctx, transport::HttpRequest req,
    std::string_view service, std::string_view operation, bool s3) const {
  if (!config_.credentials) {
    return base::Error::New(std::string(operation) + ": no AWS credentials");
  }
  // Credentials are asked for on each request, so a source that renews them takes effect without a
  // new client.
  QV_ASSIGN_OR_RETURN(Credentials creds, config_.credentials(ctx));
  // Signing must be the last change to the request: the signature covers what is sent, so a header
  // or body altered afterwards would no longer match it.
  QV_RETURN_IF_ERROR(Sign(&req, creds,
                          {.region = config_.region, .service = service,
                           .s3 = s3},
                          config_.now()));
  base::Result<transport::HttpResponse> resp = config_.http->Do(ctx, req);
  if (!resp.ok()) {
    return base::Error::Wrapf(operation, resp.error());
  }
  if (resp.value().status < 200 || resp.value().status > 299) {
    return ResponseError(operation, resp.value());
  }
  return resp;
}

// Path style puts the bucket in the path after the base URL; otherwise it becomes the first label
// of the host name, which also changes the host that gets signed.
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
  // The + 3 steps over "://". For an "http" endpoint scheme_end is 4, so the first 7 characters
  // are kept, then come the bucket, a dot and the rest of the endpoint.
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
  // A 2xx answer leaves no error in the result, so this returns nil; the answer's body is not
  // looked at.
  return Call(ctx, std::move(req), "s3", "S3 PutObject", true).error();
}

// Holds the whole object in memory as one string; Open is the way to read a large one.
base::Result<std::string> S3Client::Get(const base::Context& ctx,
                                        std::string_view bucket,
                                        std::string_view key) const {
  transport::HttpRequest req;
  req.url = ObjectURL(bucket, key);
  QV_ASSIGN_OR_RETURN(transport::HttpResponse resp,
                      Call(ctx, std::move(req), "s3", "S3 GetObject", true));
  return std::move(resp.body);
}

// The first range is fetched on the calling thread, so a missing object or a refusal shows up here
// and not at the first Read. When this succeeds, size() and content_encoding() are already set.
base::Result<std::unique_ptr<ObjectReader>> S3Client::Open(
    const base::Context& ctx, std::string_view bucket, std::string_view key,
    std::string_view version, size_t range) const {
  std::string url = ObjectURL(bucket, key);
  if (!version.empty()) url += "?versionId=" + UriEncode(version, false);
  // A range of 0 is raised to 1, since a request for no bytes cannot be written as a first and
  // last position.
  std::unique_ptr<ObjectReader> r(
      new ObjectReader(*this, ctx, std::move(url), std::max<size_t>(range, 1)));
  // A caller's range below 1 MiB also limits the first request: 64 KiB asks for 64 KiB at once and
  // never grows.
  const size_t first = std::min(kObjectFirstRange, r->range_);
  QV_RETURN_IF_ERROR(r->Accept(r->Request(first), first));
  return r;
}

ObjectReader::ObjectReader(const S3Client& client, const base::Context& ctx,
                           std::string url, size_t range)
    : client_(client), url_(std::move(url)), range_(range) {
  // A context of its own lets the destructor stop the fetch without cancelling the caller's
  // context.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

ObjectReader::~ObjectReader() {
  // Cancel comes before join; the other way round, the destructor would wait for the running
  // transfer to end. The join cannot be left out: destroying a joinable std::thread ends the
  // program, and the thread uses this object's fields.
  cancel_();
  if (prefetch_.joinable()) prefetch_.join();
}

// Runs on the caller's thread for the first range and on the prefetch thread for later ones. While
// that thread runs, offset_, etag_, url_ and ctx_ must not be changed; Read touches only chunk_
// and pos_ until it has joined.
base::Result<transport::HttpResponse> ObjectReader::Request(size_t len) const {
  transport::HttpRequest req;
  req.url = url_;
  // Both ends of an HTTP range are inclusive, hence the - 1: offset 1048576 with length 2097152
  // asks for bytes 1048576 to 3145727.
  req.headers.push_back(
      {"Range", "bytes=" + std::to_string(offset_) + "-" +
                    std::to_string(offset_ + len - 1)});
  if (!etag_.empty()) req.headers.push_back({"If-Match", etag_});
  // Room for an error document however small the range.
  req.read_body_bytes = std::max(len + 1, kMaxErrorBody);
  return client_.Call(ctx_, std::move(req), "s3", "S3 GetObject", true);
}

// No fetch may be running when this is called, since it changes fields that Request reads. The
// answer is taken by value, so resetting next_ further down does not destroy it.
base::Error ObjectReader::Accept(base::Result<transport::HttpResponse> resp,
                                 size_t len) {
  chunk_.clear();
  pos_ = 0;
  if (!resp.ok()) {
    // An empty object has no first byte to ask for.
    const ApiError* api = AsApiError(resp.error());
    // The 416 answer counts as an empty object only at offset 0. size_ and offset_ stay 0, so the
    // first Read reports the end. At a later offset the same status is an error.
    if (offset_ == 0 && api != nullptr && api->status == 416) {
      return base::Error();
    }
    return resp.error();
  }
  // Taken from the first answer only. etag_ must be set before the prefetch thread starts, because
  // that thread sends it as If-Match.
  if (offset_ == 0) {
    etag_ = std::string(resp->Header("ETag"));
    content_encoding_ = std::string(resp->Header("Content-Encoding"));
  }
  chunk_ = std::move(resp->body);
  if (resp->status == 206) {
    std::optional<uint64_t> total = RangeTotal(resp->Header("Content-Range"));
    // An empty part is refused because offset_ would not move and the same range would be asked
    // for again. A part shorter than asked is accepted; the next request starts right after the
    // bytes that came.
    if (!total.has_value() || chunk_.size() > len || chunk_.empty()) {
      return base::Error::New("S3 GetObject: unreadable range answer");
    }
    if (offset_ == 0) {
      size_ = *total;
    } else if (*total != size_) {
      return base::Error::New("S3 GetObject: object changed while read");
    }
  } else {
    // The whole object at once: a server that ignores ranges.
    if (offset_ != 0) {
      return base::Error::New("S3 GetObject: unreadable range answer");
    }
    size_ = chunk_.size();
  }
  offset_ += chunk_.size();
  if (offset_ > size_) {
    return base::Error::New("S3 GetObject: unreadable range answer");
  }
  // For a 20 MiB object and the default largest range, the requests are 1, 2, 4, 8 and 8 MiB; the
  // last one brings the remaining 5 MiB.
  if (offset_ < size_) {
    next_len_ = std::min(len * 2, range_);
    next_.reset();
    // Started last, after the fields that Request reads are final. The thread writes nothing but
    // next_. The old thread has to be joined by now: assigning over a joinable std::thread ends
    // the program.
    prefetch_ = std::thread([this] { next_ = Request(next_len_); });
  }
  return base::Error();
}

// Returns what is left of the current chunk, up to n bytes, and so often less than n: with 10
// bytes left and n = 4, calls give 4, 4 and 2. Waits for the network only when the chunk is used
// up.
base::Result<size_t> ObjectReader::Read(char* buf, size_t n) {
  while (pos_ == chunk_.size()) {
    if (offset_ >= size_ || !prefetch_.joinable()) return size_t{0};
    // The join makes next_ and the thread's other effects visible here; next_ must not be read
    // before it. Accept then starts the following fetch, if there is more to get.
    prefetch_.join();
    QV_RETURN_IF_ERROR(Accept(std::move(*next_), next_len_));
  }
  const size_t got = std::min(n, chunk_.size() - pos_);
  std::copy_n(chunk_.data() + pos_, got, buf);
  pos_ += got;
  return got;
}

base::Error S3Client::HeadBucket(const base::Context& ctx,
                                 std::string_view bucket) const {
  transport::HttpRequest req;
  req.method = "HEAD";
  // The object URL of an empty key is the bucket's own address.
  req.url = ObjectURL(bucket, "");
  req.read_body_bytes = kMaxErrorBody;
  return Call(ctx, std::move(req), "s3", "S3 HeadBucket", true).error();
}

// The request goes to the endpoint of the client's own region or override; queue_url travels only
// in the body and does not choose the host.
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
  // An answer without an id still means the message was accepted. An error here would report a
  // sent message as failed and invite a duplicate.
  return id != nullptr && id->is_string() ? id->string_value() : "";
}

base::Result<std::vector<ReceivedMessage>> DecodeReceiveMessage(
    std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::json::Value doc,
                      AnswerObject(body, kMaxReceiveAnswer));
  std::vector<ReceivedMessage> out;
  const base::json::Value* list = doc.Find("Messages");
  // No "Messages" member means that nothing was received, which is a success with an empty list.
  if (list == nullptr || !list->is_array()) return out;
  for (const base::json::Value& m : list->array()) {
    if (!m.is_object()) continue;
    ReceivedMessage msg{.id = StringMember(m, "MessageId"),
                        .receipt_handle = StringMember(m, "ReceiptHandle"),
                        .body = StringMember(m, "Body")};
    // Only the receipt handle is required; a message with an empty id or body is still handed on.
    if (msg.receipt_handle.empty()) continue;
    out.push_back(std::move(msg));
  }
  return out;
}

base::Result<std::map<std::string, std::string>> DecodeQueueAttributes(
    std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::json::Value doc, AnswerObject(body));
  std::map<std::string, std::string> out;
  const base::json::Value* attrs = doc.Find("Attributes");
  if (attrs == nullptr || !attrs->is_object()) return out;
  for (const auto& [name, value] : attrs->object()) {
    // Values stay strings, numeric ones too; converting them is up to the caller.
    if (value.is_string()) out[name] = value.string_value();
  }
  return out;
}

base::Result<std::vector<ReceivedMessage>> SqsClient::Receive(
    const base::Context& ctx, const ReceiveMessage& req) const {
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("QueueUrl", req.queue_url);
  w.IntMember("MaxNumberOfMessages", req.max_messages);
  // Left out when 0, because an explicit 0 would make the messages visible to other consumers at
  // once instead of using the queue's setting.
  if (req.visibility_timeout_s > 0) {
    w.IntMember("VisibilityTimeout", req.visibility_timeout_s);
  }
  w.IntMember("WaitTimeSeconds", req.wait_time_s);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  transport::HttpRequest http =
      JsonRequest(BaseURL("sqs") + "/", "AmazonSQS.ReceiveMessage",
                  "application/x-amz-json-1.0", std::move(body));
  // Replaces the smaller limit set by JsonRequest and has to match the limit DecodeReceiveMessage
  // checks, again plus one byte.
  http.read_body_bytes = kMaxReceiveAnswer + 1;
  QV_ASSIGN_OR_RETURN(
      transport::HttpResponse resp,
      Call(ctx, std::move(http), "sqs", "SQS ReceiveMessage", false));
  return DecodeReceiveMessage(resp.body);
}

// A timeout of 0 is sent as it is and gives the message back to the queue at once, unlike in
// Receive, where 0 means the queue's own setting.
base::Error SqsClient::ChangeVisibility(const base::Context& ctx,
                                        std::string_view queue_url,
                                        std::string_view receipt_handle,
                                        int timeout_s) const {
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("QueueUrl", queue_url);
  w.StringMember("ReceiptHandle", receipt_handle);
  w.IntMember("VisibilityTimeout", timeout_s);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  return Call(ctx,
              JsonRequest(BaseURL("sqs") + "/",
                          "AmazonSQS.ChangeMessageVisibility",
                          "application/x-amz-json-1.0", std::move(body)),
              "sqs", "SQS ChangeMessageVisibility", false)
      .error();
}

base::Error SqsClient::Delete(const base::Context& ctx,
                              std::string_view queue_url,
                              std::string_view receipt_handle) const {
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("QueueUrl", queue_url);
  w.StringMember("ReceiptHandle", receipt_handle);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  return Call(ctx,
              JsonRequest(BaseURL("sqs") + "/", "AmazonSQS.DeleteMessage",
                          "application/x-amz-json-1.0", std::move(body)),
              "sqs", "SQS DeleteMessage", false)
      .error();
}

// An empty map is a success: it shows that the queue answered, not that something went wrong.
base::Result<std::map<std::string, std::string>> SqsClient::GetQueueAttributes(
    const base::Context& ctx, std::string_view queue_url) const {
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("QueueUrl", queue_url);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  QV_ASSIGN_OR_RETURN(
      transport::HttpResponse resp,
      Call(ctx,
           JsonRequest(BaseURL("sqs") + "/", "AmazonSQS.GetQueueAttributes",
                       "application/x-amz-json-1.0", std::move(body)),
           "sqs", "SQS GetQueueAttributes", false));
  return DecodeQueueAttributes(resp.body);
}

// A successful put can still have dropped events, so callers need to look at these indexes. They
// count positions in the list as it was sent.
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

// Gives the names in the order of the answer and passes over entries without a string name.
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
  // Events are written in the caller's order, neither sorted nor split, so the service's rules on
  // order and batch size are the caller's to meet. Keeping the order also lets the rejected
  // indexes point back into events.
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

// The match is by prefix: "app" also finds "app-2", so a caller looking for one stream must
// compare the full names.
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
