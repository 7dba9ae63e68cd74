#include "src/gcp/testutil/fake_google.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"

namespace quorvane::gcp::testutil {

using transport::testutil::CannedResponse;
using transport::testutil::ReceivedRequest;

const char kTestKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCh+BYK4uPJtGXO\n"
    "jS1lYmM2K5J9vinh8CR3/BYlzJChNuOL2TSXxbbqY913EeZ8dCn5VrD7io8ImtxL\n"
    "aYk8wTM/U+3QGbh3hCUv7JFP5IV3aVlL6kKA0ywPVb9ilE8TA5a8bpvfbr3SvaNn\n"
    "juygxmj3AbONv/s4yDQs4v5tJ/reSlpIdJed1LnPmt7Ex1sFhSwsD174pcF1A5L5\n"
    "ROjtZMEQxrZHYJqkeDrrnGya11UxMFBji4NmXG9veoKjlnAqH2QbgtPr8jkiGUkf\n"
    "toaHLFcW9Qr4NY2ai50Xw0Byj3+H2JoY2PyrZ62EWQwuz3WTOTY8BwNNb2BvniHg\n"
    "VFbK5emhAgMBAAECggEAEq5xpGnNCivDflJsRQBXHx1hdR1k6Ulwe2JZD50LpXyW\n"
    "PEAeP88vLNO97IjlA7/GQ5sLKMgvfTeXZx9SE+7YwVol2NXOoAJe46sui395IW/G\n"
    "O+pWJ1O0BkTGoVEn2bKVRUCgu+GjBVaYLU6f3l9kJfFNS3E0QbVdxzubSu3Mkqzj\n"
    "kn439X0M/V51gfpRLI9JYanrC4D4qAdGcopV/0ZHHzQlBjudU2QvXt4ehNYTCBr6\n"
    "XCLQUShb1juUO1ZdiYoFaFQT5Tw8bGUl/x/jTj3ccPDVZFD9pIuhLhBOneufuBiB\n"
    "4cS98l2SR/RQyGWSeWjnczT0QU91p1DhOVRuOopznQKBgQDgHMQQ60imZV1URk0K\n"
    "pLttoLhyt3SmqdEf/kgHePDdtzEafpAu+cS191R2JiuoF2yzWXnwFDcqGigp5BNr\n"
    "0AHQfD8/Lk8l1Mk09jxxCfui5nYooNyac8YFjm3vItzVCVDnEd3BbVWG8qf6deqE\n"
    "lMGAg+C2V0L4oNXnP7LZcPAZRwKBgQC5A8R+CZW2MvRTLLHzwZkUXV866cff7tx6\n"
    "kqa0finGG0KgeqlaZPxgCZnFp7AeAcCMtiynVlJ7vMVgePsLq6XtON4tB5kP9jAP\n"
    "rq3rbAOal78eUH5OcED6eNuCV8ixEu1eWcPNCS/l1OW1EnXUEoEHKl54Xrrz2uNw\n"
    "kgMTP1FZ1wKBgAcCn1dwJKufzBWQxWQp1vsM5fggqPN1qGb5y0MAk3g7/Ls5bkUp\n"
    "5u9SN0Ai3Ya6hNnvWJMb7sXQX6U/zyO2M/hTip7tUeh7CXgwo59dkpN75gJLVds2\n"
    "9+DAncu3KXU4f2Fa+7bLNrur53k8KwPOq2bbuTG69QtV7Jr5MR0AHWKNAoGBAIf/\n"
    "evpitUf+4JYbLpvNXWcY052Mpz22aR84mY3nh3F2LF2mjMJDpTg7FmuyPcVw6EcG\n"
    "yoAe9fa65iNqCq+jdw6PVNGo2hxfjSiZ8IIzHdsPXI89//pMjZcQK9r+CCoRjaZj\n"
    "OYiIDktVWZzmevJuv6WywUqd57LE3Zar3dLSIkx1AoGAIYd7DHOhrWvxkwPQsRM2\n"
    "tOgrjbcrfvtQJipd+DlcxyVuuM9sQLdgjVk2oy26F0EmpScGLq2MowX7fhd/QJQ3\n"
    "ydy5cY7YIBi87w93IKLEdfnbJtoOPLUW0ITrJReOgo1cq9SbsxYawBgfp/gh6A56\n"
    "03k2+ZQwVK0JKSHuLFkuQ3U=\n"
    "-----END PRIVATE KEY-----\n"
    ;

std::string ServiceAccountJSON(const std::string& token_uri) {
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("type", "service_account");
  w.StringMember("project_id", "proj");
  w.StringMember("private_key_id", "k1");
  w.StringMember("private_key", kTestKeyPem);
  w.StringMember("client_email", "writer@proj.example");
  w.StringMember("token_uri", token_uri);
  w.EndObject();
  return std::move(w.Finish()).value();
}

namespace {

CannedResponse Json(int status, std::string body) {
  return CannedResponse{.status = status,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = std::move(body)};
}

CannedResponse ApiError(int status, std::string_view name) {
  return Json(status, R"({"error":{"code":)" + std::to_string(status) +
                          R"(,"message":"fake says no","status":")" +
                          std::string(name) + R"("}})");
}

std::string Unescape(std::string_view s) {
  base::Result<std::string> u = base::PathUnescape(s);
  return u.ok() ? u.value() : std::string(s);
}

// The value of `key` in a query text, unescaped.
std::string QueryValue(std::string_view query, const std::string& key) {
  const base::URLValues values = base::ParseQuery(query);
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

std::vector<std::string> AckIds(const std::string& body) {
  std::vector<std::string> ids;
  base::Result<base::json::Value> doc = base::json::Parse(body);
  if (!doc.ok() || !doc->is_object()) return ids;
  const base::json::Value* list = doc->Find("ackIds");
  if (list == nullptr || !list->is_array()) return ids;
  for (const base::json::Value& v : list->array()) {
    if (v.is_string()) ids.push_back(v.string_value());
  }
  return ids;
}

}  // namespace

FakeGoogle::FakeGoogle()
    : server_(std::make_unique<transport::testutil::HttpTestServer>(
          [this](const ReceivedRequest& req) { return Handle(req); })) {}

FakeGoogle::~FakeGoogle() { server_.reset(); }

std::string FakeGoogle::url() const { return server_->url() + "/"; }

void FakeGoogle::AddTopic(const std::string& project,
                          const std::string& topic) {
  base::MutexLock lock(&mu_);
  topics_.insert("projects/" + project + "/topics/" + topic);
}

void FakeGoogle::AddSubscription(const std::string& project,
                                 const std::string& sub,
                                 const std::string& topic) {
  base::MutexLock lock(&mu_);
  subscriptions_["projects/" + project + "/subscriptions/" + sub] =
      "projects/" + project + "/topics/" + topic;
}

void FakeGoogle::AddBucket(const std::string& bucket) {
  base::MutexLock lock(&mu_);
  buckets_.insert(bucket);
}

void FakeGoogle::AddLog(const std::string& project) {
  base::MutexLock lock(&mu_);
  logs_.insert(project);
}

void FakeGoogle::FailWith(int status) {
  base::MutexLock lock(&mu_);
  fail_status_ = status;
}

std::vector<FakeGoogle::Published> FakeGoogle::published() const {
  base::MutexLock lock(&mu_);
  return published_;
}

std::vector<FakeGoogle::Object> FakeGoogle::objects() const {
  base::MutexLock lock(&mu_);
  return objects_;
}

std::vector<std::string> FakeGoogle::log_writes() const {
  base::MutexLock lock(&mu_);
  return log_writes_;
}

int FakeGoogle::token_requests() const {
  base::MutexLock lock(&mu_);
  return token_requests_;
}

int FakeGoogle::publish_requests() const {
  base::MutexLock lock(&mu_);
  return publish_requests_;
}

int FakeGoogle::unacked(const std::string& project,
                        const std::string& sub) const {
  base::MutexLock lock(&mu_);
  auto it = pending_.find("projects/" + project + "/subscriptions/" + sub);
  return it == pending_.end() ? 0 : static_cast<int>(it->second.size());
}

int FakeGoogle::nacks() const {
  base::MutexLock lock(&mu_);
  return nacks_;
}

CannedResponse FakeGoogle::Token(const ReceivedRequest& req) {
  const std::string grant = QueryValue(req.body, "grant_type");
  const std::string assertion = QueryValue(req.body, "assertion");
  if (grant != "urn:ietf:params:oauth:grant-type:jwt-bearer" ||
      std::count(assertion.begin(), assertion.end(), '.') != 2) {
    return Json(400, R"({"error":"invalid_grant"})");
  }
  base::MutexLock lock(&mu_);
  const std::string token = "fake-token-" + std::to_string(++token_requests_);
  tokens_.insert(token);
  return Json(200, R"({"access_token":")" + token +
                       R"(","expires_in":3600,"token_type":"Bearer"})");
}

CannedResponse FakeGoogle::Pull(const std::string& sub,
                                const std::string& body) {
  size_t max = 1;
  base::Result<base::json::Value> doc = base::json::Parse(body);
  if (doc.ok() && doc->is_object()) {
    const base::json::Value* m = doc->Find("maxMessages");
    if (m != nullptr && m->is_number()) max = static_cast<size_t>(m->AsDouble());
  }
  // Like the service, a pull waits a little for messages rather than
  // answering an empty list at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (true) {
    {
      base::MutexLock lock(&mu_);
      if (subscriptions_.count(sub) == 0) return ApiError(404, "NOT_FOUND");
      base::JsonWriter w;
      w.BeginObject();
      w.Key("receivedMessages");
      w.BeginArray();
      size_t n = 0;
      for (Pending& p : pending_[sub]) {
        if (n == max) break;
        if (p.leased) continue;
        p.leased = true;
        ++n;
        w.BeginObject();
        w.StringMember("ackId", p.ack_id);
        w.Key("message");
        w.BeginObject();
        if (!p.attributes.empty()) {
          w.Key("attributes");
          w.BeginObject();
          for (const auto& [k, v] : p.attributes) w.StringMember(k, v);
          w.EndObject();
        }
        w.Key("data");
        w.Bytes(p.data);
        w.StringMember("messageId", p.id);
        w.EndObject();
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
      if (n > 0 || std::chrono::steady_clock::now() >= end) {
        return Json(200, n > 0 ? std::move(w.Finish()).value() : "{}");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CannedResponse FakeGoogle::Handle(const ReceivedRequest& req) {
  const size_t q = req.target.find('?');
  std::string path = req.target.substr(0, q);
  const std::string query =
      q == std::string::npos ? "" : req.target.substr(q + 1);
  if (path == "/token" && req.method == "POST") return Token(req);
  {
    base::MutexLock lock(&mu_);
    const std::string_view auth = req.Header("Authorization");
    if (!auth.starts_with("Bearer ") ||
        tokens_.count(std::string(auth.substr(7))) == 0) {
      return ApiError(401, "UNAUTHENTICATED");
    }
    if (fail_status_ != 0) return ApiError(fail_status_, "FAILED");
  }
  // Storage roots with or without the service's own path.
  for (const char* root : {"/upload/storage/v1/", "/storage/v1/"}) {
    if (path.starts_with(root)) {
      path = (std::string_view(root).starts_with("/upload") ? "/upload/" : "/") +
             path.substr(strlen(root));
    }
  }
  if (path.starts_with("/upload/b/") && req.method == "POST") {
    std::string bucket = Unescape(path.substr(10, path.find('/', 10) - 10));
    base::MutexLock lock(&mu_);
    if (buckets_.count(bucket) == 0) return ApiError(404, "NOT_FOUND");
    objects_.push_back({bucket, QueryValue(query, "name"),
                        std::string(req.Header("Content-Type")),
                        QueryValue(query, "contentEncoding"), req.body});
    return Json(200, "{}");
  }
  if (path.starts_with("/b/") && req.method == "GET") {
    base::MutexLock lock(&mu_);
    return buckets_.count(Unescape(path.substr(3))) != 0
               ? Json(200, "{}")
               : ApiError(404, "NOT_FOUND");
  }
  if (path == "/v2/entries:write" && req.method == "POST") {
    base::MutexLock lock(&mu_);
    log_writes_.push_back(req.body);
    return Json(200, "{}");
  }
  if (path.starts_with("/v2/projects/") && path.ends_with("/logs")) {
    base::MutexLock lock(&mu_);
    const std::string project = Unescape(path.substr(13, path.size() - 18));
    return logs_.count(project) != 0 ? Json(200, R"({"logNames":[]})")
                                     : ApiError(403, "PERMISSION_DENIED");
  }
  if (!path.starts_with("/v1/")) return ApiError(404, "NOT_FOUND");
  std::string name = Unescape(path.substr(4));
  std::string verb;
  if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
    verb = name.substr(colon + 1);
    name.resize(colon);
  }
  if (verb == "pull") return Pull(name, req.body);
  base::MutexLock lock(&mu_);
  if (verb.empty() && req.method == "GET") {
    return topics_.count(name) != 0 || subscriptions_.count(name) != 0
               ? Json(200, R"({"name":")" + name + "\"}")
               : ApiError(404, "NOT_FOUND");
  }
  if (verb == "publish") {
    ++publish_requests_;
    if (topics_.count(name) == 0) return ApiError(404, "NOT_FOUND");
    base::Result<base::json::Value> doc = base::json::Parse(req.body);
    const base::json::Value* list =
        doc.ok() && doc->is_object() ? doc->Find("messages") : nullptr;
    if (list == nullptr || !list->is_array()) {
      return ApiError(400, "INVALID_ARGUMENT");
    }
    base::JsonWriter w;
    w.BeginObject();
    w.Key("messageIds");
    w.BeginArray();
    for (const base::json::Value& m : list->array()) {
      Published p{name, "", {}};
      const base::json::Value* data = m.Find("data");
      if (data != nullptr && data->is_string()) {
        p.data = base::Base64Decode(data->string_value()).value();
      }
      if (const base::json::Value* a = m.Find("attributes")) {
        for (const auto& [k, v] : a->object()) p.attributes[k] = v.string_value();
      }
      const std::string id = std::to_string(++next_id_);
      for (const auto& [sub, topic] : subscriptions_) {
        if (topic == name) {
          pending_[sub].push_back(
              {"ack-" + id, id, p.data, p.attributes, false});
        }
      }
      published_.push_back(std::move(p));
      w.String(id);
    }
    w.EndArray();
    w.EndObject();
    return Json(200, std::move(w.Finish()).value());
  }
  if (verb == "acknowledge" || verb == "modifyAckDeadline") {
    auto it = pending_.find(name);
    if (it == pending_.end()) return ApiError(404, "NOT_FOUND");
    for (const std::string& id : AckIds(req.body)) {
      for (size_t i = 0; i < it->second.size(); ++i) {
        if (it->second[i].ack_id != id) continue;
        if (verb == "acknowledge") {
          it->second.erase(it->second.begin() + static_cast<ptrdiff_t>(i));
        } else {
          it->second[i].leased = false;
          ++nacks_;
        }
        break;
      }
    }
    return Json(200, "{}");
  }
  return ApiError(404, "NOT_FOUND");
}

}  // namespace quorvane::gcp::testutil
