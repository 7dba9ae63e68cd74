#include "src/gcp/client.h"

#include <utility>

#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/url.h"

namespace quorvane::gcp {
namespace {

// The service's own limits on one publish request, with room for the
// request's framing.
constexpr size_t kPublishMessages = 1000;
constexpr size_t kPublishBytes = 9 << 20;

std::string Cut(std::string s) {
  if (s.size() > kMaxMessage) s.resize(kMaxMessage);
  return s;
}

base::Result<base::json::Value> AnswerObject(std::string_view body,
                                             size_t limit) {
  if (body.size() > limit) {
    return base::Error::New("GCP answer larger than its limit");
  }
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::json::Value::MakeObject();
  }
  base::Result<base::json::Value> doc = base::json::Parse(body, {.max_depth = 32});
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New("GCP answer is not an object");
  return doc;
}

std::string Path(std::string_view s) { return base::PathEscape(s); }

transport::HttpRequest JsonPost(std::string url, std::string body,
                                size_t answer_limit) {
  transport::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.read_body_bytes = answer_limit + 1;
  return req;
}

transport::HttpRequest Get(std::string url) {
  transport::HttpRequest req;
  req.url = std::move(url);
  req.read_body_bytes = kMaxErrorBody;
  return req;
}

std::string IdsBody(std::span<const std::string> ack_ids,
                    const int* deadline) {
  base::JsonWriter w;
  w.BeginObject();
  if (deadline != nullptr) w.IntMember("ackDeadlineSeconds", *deadline);
  w.Key("ackIds");
  w.Strings(ack_ids);
  w.EndObject();
  return std::move(w.Finish()).value();
}

}  // namespace

ApiError DecodeError(const transport::HttpResponse& resp) {
  ApiError e;
  e.status = resp.status;
  if (resp.body.size() > kMaxErrorBody) return e;
  base::Result<base::json::Value> doc =
      base::json::Parse(resp.body, {.max_depth = 32});
  if (!doc.ok() || !doc->is_object()) return e;
  const base::json::Value* err = doc->Find("error");
  if (err == nullptr || !err->is_object()) return e;
  const base::json::Value* status = err->Find("status");
  if (status != nullptr && status->is_string()) {
    e.code = Cut(status->string_value());
  }
  const base::json::Value* message = err->Find("message");
  if (message != nullptr && message->is_string()) {
    e.message = Cut(message->string_value());
  }
  return e;
}

base::Error ResponseError(std::string_view operation,
                          const transport::HttpResponse& resp) {
  ApiError e = DecodeError(resp);
  std::string text =
      std::string(operation) + ": HTTP " + std::to_string(e.status);
  if (!e.code.empty()) text += " " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  return base::Error::WithDetail(std::move(text), std::move(e));
}

std::string EndpointBase(std::string_view endpoint) {
  std::string s(endpoint);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/";
}

Client::Client(ClientConfig config, std::string_view default_base)
    : config_(std::move(config)) {
  if (config_.base_url.empty()) config_.base_url = std::string(default_base);
  if (config_.http == nullptr) config_.http = transport::DefaultHttpClient();
}

base::Result<transport::HttpResponse> Client::Call(
    const base::Context& ctx, transport::HttpRequest req,
    std::string_view operation) const {
  if (!config_.token) {
    return base::Error::New(std::string(operation) + ": no Google credentials");
  }
  base::Result<std::string> token = config_.token(ctx);
  if (!token.ok()) {
    return base::Error::Wrap(std::string(operation), token.error());
  }
  // An emulator takes requests without a token.
  if (!token.value().empty()) {
    req.headers.push_back({"Authorization", "Bearer " + token.value()});
  }
  base::Result<transport::HttpResponse> resp = config_.http->Do(ctx, req);
  if (!resp.ok()) {
    return base::Error::Wrap(std::string(operation), resp.error());
  }
  if (resp.value().status < 200 || resp.value().status > 299) {
    return ResponseError(operation, resp.value());
  }
  return resp;
}

base::Result<std::vector<std::string>> DecodePublish(std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::json::Value doc, AnswerObject(body, kMaxAnswer));
  std::vector<std::string> ids;
  const base::json::Value* list = doc.Find("messageIds");
  if (list == nullptr || !list->is_array()) return ids;
  for (const base::json::Value& id : list->array()) {
    if (id.is_string()) ids.push_back(id.string_value());
  }
  return ids;
}

base::Result<std::vector<ReceivedMessage>> DecodePull(std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::json::Value doc, AnswerObject(body, kMaxPullAnswer));
  std::vector<ReceivedMessage> out;
  const base::json::Value* list = doc.Find("receivedMessages");
  if (list == nullptr || !list->is_array()) return out;
  for (const base::json::Value& r : list->array()) {
    if (!r.is_object()) continue;
    ReceivedMessage m;
    const base::json::Value* ack = r.Find("ackId");
    if (ack == nullptr || !ack->is_string()) continue;
    m.ack_id = ack->string_value();
    const base::json::Value* msg = r.Find("message");
    if (msg != nullptr && msg->is_object()) {
      const base::json::Value* id = msg->Find("messageId");
      if (id != nullptr && id->is_string()) m.id = id->string_value();
      const base::json::Value* data = msg->Find("data");
      if (data != nullptr && data->is_string()) {
        QV_ASSIGN_OR_RETURN(m.data, base::Base64Decode(data->string_value()));
      }
      const base::json::Value* attrs = msg->Find("attributes");
      if (attrs != nullptr && attrs->is_object()) {
        for (const auto& [k, v] : attrs->object()) {
          if (v.is_string()) m.attributes[k] = v.string_value();
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<std::string>> PubsubClient::Publish(
    const base::Context& ctx, std::string_view project, std::string_view topic,
    std::span<const Message> messages) const {
  const std::string url = base_url() + "v1/projects/" + Path(project) +
                          "/topics/" + Path(topic) + ":publish";
  std::vector<std::string> ids;
  size_t next = 0;
  while (next < messages.size()) {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("messages");
    w.BeginArray();
    size_t count = 0;
    size_t bytes = 0;
    for (; next < messages.size() && count < kPublishMessages; ++next) {
      const Message& m = messages[next];
      size_t size = (m.data.size() + 2) / 3 * 4 + 64;
      for (const auto& [k, v] : m.attributes) size += k.size() + v.size() + 8;
      if (count > 0 && bytes + size > kPublishBytes) break;
      bytes += size;
      ++count;
      w.BeginObject();
      if (!m.attributes.empty()) {
        w.Key("attributes");
        w.BeginObject();
        for (const auto& [k, v] : m.attributes) w.StringMember(k, v);
        w.EndObject();
      }
      w.Key("data");
      w.Bytes(m.data);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
    QV_ASSIGN_OR_RETURN(transport::HttpResponse resp,
                        Call(ctx, JsonPost(url, std::move(body), kMaxAnswer),
                             "Pub/Sub publish"));
    QV_ASSIGN_OR_RETURN(std::vector<std::string> got, DecodePublish(resp.body));
    ids.insert(ids.end(), got.begin(), got.end());
  }
  return ids;
}

base::Error PubsubClient::GetTopic(const base::Context& ctx,
                                   std::string_view project,
                                   std::string_view topic) const {
  return Call(ctx,
              Get(base_url() + "v1/projects/" + Path(project) + "/topics/" +
                  Path(topic)),
              "Pub/Sub topic")
      .error();
}

base::Error PubsubClient::GetSubscription(const base::Context& ctx,
                                          std::string_view project,
                                          std::string_view subscription) const {
  return Call(ctx,
              Get(base_url() + "v1/projects/" + Path(project) +
                  "/subscriptions/" + Path(subscription)),
              "Pub/Sub subscription")
      .error();
}

base::Result<std::vector<ReceivedMessage>> PubsubClient::Pull(
    const base::Context& ctx, std::string_view project,
    std::string_view subscription, int max) const {
  base::JsonWriter w;
  w.BeginObject();
  w.IntMember("maxMessages", max);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  QV_ASSIGN_OR_RETURN(
      transport::HttpResponse resp,
      Call(ctx,
           JsonPost(base_url() + "v1/projects/" + Path(project) +
                        "/subscriptions/" + Path(subscription) + ":pull",
                    std::move(body), kMaxPullAnswer),
           "Pub/Sub pull"));
  return DecodePull(resp.body);
}

base::Error PubsubClient::Acknowledge(
    const base::Context& ctx, std::string_view project,
    std::string_view subscription, std::span<const std::string> ack_ids) const {
  if (ack_ids.empty()) return base::Error();
  return Call(ctx,
              JsonPost(base_url() + "v1/projects/" + Path(project) +
                           "/subscriptions/" + Path(subscription) +
                           ":acknowledge",
                       IdsBody(ack_ids, nullptr), kMaxErrorBody),
              "Pub/Sub acknowledge")
      .error();
}

base::Error PubsubClient::ModifyAckDeadline(
    const base::Context& ctx, std::string_view project,
    std::string_view subscription, std::span<const std::string> ack_ids,
    int seconds) const {
  if (ack_ids.empty()) return base::Error();
  return Call(ctx,
              JsonPost(base_url() + "v1/projects/" + Path(project) +
                           "/subscriptions/" + Path(subscription) +
                           ":modifyAckDeadline",
                       IdsBody(ack_ids, &seconds), kMaxErrorBody),
              "Pub/Sub modify deadline")
      .error();
}

base::Error StorageClient::Insert(const base::Context& ctx,
                                  const InsertObject& obj) const {
  // The upload root is the service root with "/upload" before its path.
  const std::string& root = base_url();
  const size_t scheme_end = root.find("://");
  const size_t path_start =
      scheme_end == std::string::npos ? 0 : root.find('/', scheme_end + 3);
  std::string url =
      path_start == std::string::npos
          ? root + "/upload/"
          : root.substr(0, path_start) + "/upload" + root.substr(path_start);
  url += "b/" + Path(obj.bucket) +
         "/o?uploadType=media&name=" + base::QueryEscape(obj.name);
  if (!obj.content_encoding.empty()) {
    url += "&contentEncoding=" + base::QueryEscape(obj.content_encoding);
  }
  transport::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", std::string(obj.content_type)}};
  req.body = std::string(obj.body);
  req.read_body_bytes = kMaxErrorBody;
  return Call(ctx, std::move(req), "Cloud Storage insert").error();
}

base::Error StorageClient::GetBucket(const base::Context& ctx,
                                     std::string_view bucket) const {
  return Call(ctx, Get(base_url() + "b/" + Path(bucket)),
              "Cloud Storage bucket")
      .error();
}

base::Error LoggingClient::WriteEntries(
    const base::Context& ctx, std::string_view log_name,
    std::string_view resource_json,
    std::span<const std::string> entries) const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("entries");
  w.BeginArray();
  for (const std::string& e : entries) w.Raw(e);
  w.EndArray();
  w.StringMember("logName", log_name);
  // Sent although false: the service then takes the request whole or not
  // at all.
  w.BoolMember("partialSuccess", false);
  w.Key("resource");
  w.Raw(resource_json);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(std::string body, w.Finish());
  return Call(ctx,
              JsonPost(base_url() + "v2/entries:write", std::move(body),
                       kMaxErrorBody),
              "Cloud Logging write")
      .error();
}

base::Error LoggingClient::ListLogs(const base::Context& ctx,
                                    std::string_view project,
                                    int page_size) const {
  return Call(ctx,
              Get(base_url() + "v2/projects/" + Path(project) +
                  "/logs?pageSize=" + std::to_string(page_size)),
              "Cloud Logging list logs")
      .error();
}

}  // namespace quorvane::gcp
