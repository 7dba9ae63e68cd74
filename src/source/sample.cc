#include "src/source/sample.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/source/adapter.h"
#include "src/source/config.h"

namespace quorvane::source {

namespace {

using base::Error;

// Ends the throwaway adapter's read at its first emit; never shown to a
// caller when a batch was captured.
constexpr base::ErrorSentinel ErrSampleComplete{"sample complete"};

constexpr base::ErrorSentinel ErrNoReader{
    "no poller for this kind on this node"};

// The first batch of a read, kept by the capturing emit.
class Capture {
 public:
  explicit Capture(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  Error Emit(model::Batch batch) QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (!batch_.has_value()) {
      batch_ = std::move(batch);
      cancel_();
    }
    return ErrSampleComplete;
  }
  void Set(model::Batch batch) QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    batch_ = std::move(batch);
  }
  std::optional<model::Batch> Take() QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return std::move(batch_);
  }

 private:
  const base::CancelFunc cancel_;
  base::Mutex mu_;
  std::optional<model::Batch> batch_ QV_GUARDED_BY(mu_);
};

// The records under `items_path` of a JSON body, written again with their
// numbers as they were.
base::Result<std::string> Items(const std::string& data, std::string_view path,
                                const Platform& platform) {
  size_t end = 0;
  base::Result<base::json::Value> doc = base::json::ParseFirst(data, &end);
  if (!doc.ok()) return ErrSampleNotJson;
  if (!base::TrimSpace(std::string_view(data).substr(end)).empty()) {
    return ErrSampleManyJson;
  }
  if (!platform.readers.json_path) return ErrNoReader;
  base::Result<base::json::Value> items =
      platform.readers.json_path(*doc, path);
  if (!items.ok() || items->is_null()) return ErrSamplePath;
  base::JsonWriter w;
  base::json::WriteJsonNumbersAsWritten(w, *items);
  return w.Finish();
}

}  // namespace

base::Result<model::Batch> SnapshotSample(const base::Context& ctx,
                                          std::string_view kind,
                                          const model::ConfigMap& config,
                                          const Platform& platform) {
  auto [read_ctx, cancel] = base::WithCancel(ctx);
  struct CancelOnReturn {
    base::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};

  if (TextValue(config, "method", "GET") != "GET") return ErrSampleNotGet;
  model::ConfigMap copy = config;
  if (copy.is_object()) {
    base::json::Object members;
    for (const base::json::Member& m : copy.object()) {
      if (m.first != "pagination") members.push_back(m);
    }
    copy = base::json::Value(std::move(members));
  }

  auto capture = std::make_shared<Capture>(cancel);
  Adapter a;
  a.flow.id = "diagnostic";
  a.flow.source.type = std::string(kind);
  a.flow.source.config = std::move(copy);
  a.platform = &platform;
  a.emit = [capture](const base::Context&, model::Batch b) {
    return capture->Emit(std::move(b));
  };

  Error read_err;
  if (kind == "postgresql_metrics" || kind == "mongodb_metrics") {
    read_err = platform.readers.poll_db ? platform.readers.poll_db(a, read_ctx)
                                        : Error(ErrNoReader);
  } else {
    base::Result<std::unique_ptr<HttpClient>> client = a.Client();
    if (!client.ok()) return client.error();
    struct CloseIdle {
      HttpClient& client;
      ~CloseIdle() { client.CloseIdleConnections(); }
    } close_idle{**client};
    if (kind == "okta") {
      if (!platform.readers.fetch_body) return ErrNoReader;
      base::Result<HttpBody> body = platform.readers.fetch_body(
          a, read_ctx, **client, TextValue(a.flow.source.config, "url"));
      if (body.ok()) {
        model::Batch b;
        b.format = "json";
        b.category = "logging";
        b.data = std::move(body->body);
        capture->Set(std::move(b));
      } else {
        read_err = body.error();
      }
    } else {
      read_err = platform.readers.fetch
                     ? platform.readers.fetch(a, read_ctx, **client)
                     : Error(ErrNoReader);
    }
  }

  std::optional<model::Batch> batch = capture->Take();
  if (!batch.has_value()) {
    if (read_err) return read_err;
    return ErrSampleEmpty;
  }
  if (batch->received_at == 0) {
    batch->received_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             base::SystemClock().WallNow().time_since_epoch())
                             .count();
  }
  if (const std::string_view path = TextValue(config, "items_path");
      kind == "http_client" && !path.empty()) {
    QV_ASSIGN_OR_RETURN(batch->data,
                        Items(batch->data.value_or(""), path, platform));
  }
  return std::move(*batch);
}

}  // namespace quorvane::source
