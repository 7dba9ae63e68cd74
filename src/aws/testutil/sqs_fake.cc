/*
 * An in-memory SQS queue behind a local HTTP server, for tests of code that speaks the JSON
 * protocol. Requests enter through Serve, which checks the signature by signing the request again,
 * parses the body, and then acts on the queue while holding mu_. Tests reach the same state
 * directly through Add, Fail, Deleted, Size and Counts, which take the same lock. Message
 * visibility follows the injected clock, while an empty receive waits in real time. Add and
 * SendMessage signal added_ to wake such a receive.
 */
#include "src/aws/testutil/sqs_fake.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/base/strings.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::aws::testutil {
namespace {

using transport::testutil::CannedResponse;
using transport::testutil::ReceivedRequest;

constexpr std::string_view kQueuePath = "/000000000000/fake-queue";
// How long a receive with nothing visible waits, in real time.
constexpr auto kEmptyWait = std::chrono::milliseconds(100);

CannedResponse JsonError(int status, std::string_view type,
                         std::string_view message) {
  base::JsonWriter w;
  w.BeginObject();
  // The namespace prefix makes the client strip it: BareCode in error.cc cuts up to the '#'.
  w.StringMember("__type", "com.amazonaws.sqs#" + std::string(type));
  w.StringMember("message", message);
  w.EndObject();
  return {.status = status,
          .headers = {{"Content-Type", "application/x-amz-json-1.0"}},
          .body = w.Finish().value()};
}

CannedResponse JsonOk(std::string body) {
  return {.status = 200,
          .headers = {{"Content-Type", "application/x-amz-json-1.0"}},
          .body = std::move(body)};
}

std::string Text(const base::json::Value& doc, std::string_view key) {
  const base::json::Value* v = doc.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

// A missing or non-numeric member gives `def`; a fraction is truncated, so 3.9 reads as 3.
int Int(const base::json::Value& doc, std::string_view key, int def) {
  const base::json::Value* v = doc.Find(key);
  return v != nullptr && v->is_number() ? static_cast<int>(v->AsDouble()) : def;
}

// "20150830T123600Z" as a time point; nullopt when it is not that.
std::optional<std::chrono::system_clock::time_point> AmzDate(
    std::string_view s) {
  struct tm tm = {};
  const std::string text(s);
  // strptime accepts a matching prefix, so the check on `end` is what rejects trailing text.
  // timegm then reads the fields as UTC, whatever the local zone.
  const char* end = strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

SqsFake::SqsFake(Credentials creds, std::string region,
                 const base::Clock* clock)
    : creds_(std::move(creds)),
      region_(std::move(region)),
      clock_(clock != nullptr ? *clock : base::SystemClock()) {
  // The server is created in the body, once the members are constructed, because its handler uses
  // them through `this`.
  server_ = std::make_unique<transport::testutil::HttpTestServer>(
      [this](const ReceivedRequest& req) { return Serve(req); });
  // Requests read the address while the destructor resets the server:
  // they get this copy, which outlives the server's threads.
  base::MutexLock l(&endpoint_mu_);
  endpoint_ = server_->url();
}

SqsFake::~SqsFake() {
  {
    // The flag ends the wait loop of a receive in progress, and the signal wakes it early. The
    // server is then destroyed while the queue, lock and condition its handler uses still exist.
    base::MutexLock l(&mu_);
    stopping_ = true;
  }
  added_.SignalAll();
  server_.reset();
}

std::string SqsFake::Endpoint() const {
  base::MutexLock l(&endpoint_mu_);
  return endpoint_;
}

std::string SqsFake::QueueUrl() const {
  return Endpoint() + std::string(kQueuePath);
}

std::string SqsFake::Add(std::string body) {
  std::string id;
  {
    base::MutexLock l(&mu_);
    // One counter numbers both messages and receipt handles, so ids are unique but can have gaps:
    // after msg-1 is received as "msg-1/2", the next message is msg-3.
    id = "msg-" + std::to_string(++next_id_);
    queue_.push_back({.id = id, .body = std::move(body),
                      .visible_at = clock_.MonoNow()});
  }
  added_.SignalAll();
  return id;
}

// The setting lasts until it is switched off. Serve answers such an action with a 500 before it
// touches the queue.
void SqsFake::Fail(std::string_view action, bool on) {
  base::MutexLock l(&mu_);
  failing_[std::string(action)] = on;
}

std::vector<std::string> SqsFake::Deleted() const {
  base::MutexLock l(&mu_);
  return deleted_;
}

size_t SqsFake::Size() const {
  base::MutexLock l(&mu_);
  return queue_.size();
}

std::map<std::string, int> SqsFake::Counts() const {
  base::MutexLock l(&mu_);
  return counts_;
}

// Rebuilds the request from what arrived, signs it with the fake's own credentials at the time the
// request states, and compares the results. It runs without mu_ and takes just endpoint_mu_,
// through Endpoint().
bool SqsFake::SignatureHolds(const ReceivedRequest& req) const {
  const std::string_view auth = req.Header("Authorization");
  const size_t at = auth.find("SignedHeaders=");
  const auto when = AmzDate(req.Header("X-Amz-Date"));
  if (at == std::string_view::npos || !when.has_value()) return false;
  // 14 is the length of "SignedHeaders="; the list runs to the next comma, or to the end if there
  // is none.
  std::string_view names = auth.substr(at + 14);
  names = names.substr(0, names.find(','));
  std::set<std::string> is_signed;
  for (std::string_view n : base::Split(names, ';')) {
    is_signed.insert(std::string(n));
  }
  // What the signer adds itself is left for it to add again.
  static const std::set<std::string> kAdded = {
      "host", "x-amz-date", "x-amz-security-token", "x-amz-content-sha256"};
  transport::HttpRequest again{.method = req.method,
                               .url = Endpoint() + req.target,
                               .body = req.body};
  for (const transport::HttpHeader& h : req.headers) {
    const std::string lower = base::ToLower(h.name);
    // Sign covers each header it is given, so one that the client did not sign, such as a header
    // added in transfer, must be left out or the signatures would differ.
    if (is_signed.count(lower) != 0 && kAdded.count(lower) == 0) {
      again.headers.push_back(h);
    }
  }
  if (!Sign(&again, creds_, {.region = region_, .service = "sqs"}, *when)
           .ok()) {
    return false;
  }
  for (const transport::HttpHeader& h : again.headers) {
    // Comparing the whole header checks the key id, the scope and the list of signed names along
    // with the signature.
    if (h.name == "Authorization") return h.value == auth;
  }
  return false;
}

CannedResponse SqsFake::Serve(const ReceivedRequest& req) {
  const std::string_view target = req.Header("X-Amz-Target");
  // "AmazonSQS.SendMessage" gives "SendMessage". Without a dot, npos + 1 wraps to 0 and the whole
  // value is kept.
  const std::string action(target.substr(target.find('.') + 1));
  if (!SignatureHolds(req)) {
    base::MutexLock l(&mu_);
    ++counts_["bad signature"];
    return JsonError(403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match");
  }
  base::Result<base::json::Value> parsed = base::json::Parse(req.body);
  if (!parsed.ok() || !parsed->is_object()) {
    return JsonError(400, "InvalidParameterValue", "body is not an object");
  }
  const base::json::Value& doc = *parsed;
  base::MutexLock l(&mu_);
  // Counted before the checks below, so a request that is made to fail or names a wrong queue
  // still counts. One with a bad signature or a body that is not an object does not reach this
  // line.
  ++counts_[action];
  if (auto f = failing_.find(action); f != failing_.end() && f->second) {
    return JsonError(500, "InternalError", "failing on purpose");
  }
  // QueueUrl takes endpoint_mu_ while mu_ is held. Keep that order: taking mu_ under endpoint_mu_
  // elsewhere could deadlock.
  if (Text(doc, "QueueUrl") != QueueUrl()) {
    return JsonError(400, "QueueDoesNotExist",
                     "The specified queue does not exist.");
  }
  const auto now = clock_.MonoNow();
  if (action == "SendMessage") {
    const std::string id = "msg-" + std::to_string(++next_id_);
    queue_.push_back({.id = id, .body = Text(doc, "MessageBody"),
                      .visible_at = now});
    added_.SignalAll();
    // The id is "msg-" and digits, so it needs no JSON escaping.
    return JsonOk("{\"MessageId\":\"" + id + "\"}");
  }
  if (action == "ReceiveMessage") {
    // Out-of-range requests are clamped, not refused: 0 becomes 1 and 50 becomes 10.
    const int max = std::clamp(Int(doc, "MaxNumberOfMessages", 1), 1, 10);
    const int visibility = Int(doc, "VisibilityTimeout", 30);
    // The limit uses the steady clock, so a receive ends even when the injected clock stands
    // still.
    const auto give_up = std::chrono::steady_clock::now() + kEmptyWait;
    base::JsonWriter w;
    w.BeginObject();
    w.Key("Messages");
    w.BeginArray();
    int taken = 0;
    while (taken == 0 && !stopping_) {
      // Read again on each pass, because a test may move the clock while this request waits.
      const auto at = clock_.MonoNow();
      for (Message& m : queue_) {
        if (taken == max || m.visible_at > at) continue;
        // With a timeout of 30 taken at second 100, the message stays hidden until second 130. The
        // new handle replaces the old one, so a handle from an earlier receive stops matching.
        m.visible_at = at + std::chrono::seconds(visibility);
        m.handle = m.id + "/" + std::to_string(++next_id_);
        w.BeginObject();
        w.StringMember("MessageId", m.id);
        w.StringMember("ReceiptHandle", m.handle);
        w.StringMember("Body", m.body);
        w.EndObject();
        ++taken;
      }
      if (taken > 0 || std::chrono::steady_clock::now() >= give_up) break;
      // The wait gives up mu_, which lets Add and other requests change the queue. It is short
      // because a message can also become visible through the clock, and that sends no signal.
      added_.WaitFor(&mu_, std::chrono::milliseconds(10));
    }
    w.EndArray();
    w.EndObject();
    return JsonOk(w.Finish().value());
  }
  if (action == "ChangeMessageVisibility" || action == "DeleteMessage") {
    const std::string handle = Text(doc, "ReceiptHandle");
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Message& m) {
      // Messages not yet received have no handle set, so an empty one in the request must not
      // match them.
      return !handle.empty() && m.handle == handle;
    });
    if (it == queue_.end()) {
      return JsonError(400, "ReceiptHandleIsInvalid",
                       "The receipt handle is not valid.");
    }
    // Deleting works with the latest handle even after the message has become visible again;
    // changing the visibility needs it still hidden.
    if (action == "DeleteMessage") {
      // The id is saved before erase invalidates the iterator.
      deleted_.push_back(it->id);
      queue_.erase(it);
      return JsonOk("{}");
    }
    if (it->visible_at <= now) {
      return JsonError(400, "MessageNotInflight",
                       "The message is not in flight.");
    }
    // A timeout of 0, also the default, makes the message visible at once, since a receive skips
    // just those whose time is later than now. A waiting receive finds it on its next pass.
    it->visible_at = now + std::chrono::seconds(Int(doc, "VisibilityTimeout", 0));
    return JsonOk("{}");
  }
  if (action == "GetQueueAttributes") {
    // The figure is the whole queue, messages hidden by a receive included.
    return JsonOk("{\"Attributes\":{\"ApproximateNumberOfMessages\":\"" +
                  std::to_string(queue_.size()) + "\"}}");
  }
  return JsonError(400, "InvalidAction", "unknown action");
}

}  // namespace quorvane::aws::testutil
