/*
 * Reads a source once with a temporary adapter and returns the first batch it yields.
 * SnapshotSample wires the adapter's emit and the read's `keep` to one shared Capture, then runs
 * the kind's own hook or FetchOnce. The first emit stores its batch and cancels the read's
 * context, which is how a polling reader is made to stop. Afterwards the batch is taken out, given
 * a receive time if it has none, and passed to the kind's reshaping hook.
 */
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
#include "src/source/kind.h"
#include "src/source/registry.h"

namespace quorvane::source {

namespace {

using base::Error;

// Ends the throwaway adapter's read at its first emit; never shown to a
// caller when a batch was captured.
constexpr base::ErrorSentinel ErrSampleComplete{"sample complete"};

// The first batch of a read, kept by the capturing emit.
class Capture {
 public:
  explicit Capture(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  // Later batches are dropped, yet they get the same sentinel, so a reader that goes on after the
  // first refusal is told to stop again.
  Error Emit(model::Batch batch) QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (!batch_.has_value()) {
      batch_ = std::move(batch);
      cancel_();
    }
    return ErrSampleComplete;
  }
  // Unlike Emit, this replaces a batch already held and does not cancel the read.
  void Set(model::Batch batch) QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    batch_ = std::move(batch);
  }
  // Call once: moving from an optional leaves it engaged, so a second call would return a
  // moved-from batch instead of nothing.
  std::optional<model::Batch> Take() QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return std::move(batch_);
  }

 private:
  const base::CancelFunc cancel_;
  base::Mutex mu_;
  std::optional<model::Batch> batch_ QV_GUARDED_BY(mu_);
};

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

  // Capture gets a copy of `cancel`; the local one must stay usable for cancel_on_return.
  auto capture = std::make_shared<Capture>(cancel);
  Adapter a;
  a.flow.id = "diagnostic";
  a.flow.source.type = std::string(kind);
  a.flow.source.config = std::move(copy);
  a.platform = &platform;
  a.emit = [capture](const base::Context&, model::Batch b) {
    return capture->Emit(std::move(b));
  };

  const Kind& k = KindOf(kind);
  SnapshotRead read{a, read_ctx, platform,
                    [capture](model::Batch b) { capture->Set(std::move(b)); }};
  const Error read_err = k.sample != nullptr ? k.sample(read) : FetchOnce(read);

  std::optional<model::Batch> batch = capture->Take();
  // A captured batch outranks read_err, because a successful capture normally makes the reader
  // return an error. Without a batch, the read's error comes before ErrSampleEmpty.
  if (!batch.has_value()) {
    if (!read_err.ok()) return read_err;
    return ErrSampleEmpty;
  }
  if (batch->received_at == 0) {
    batch->received_at = base::UnixNanos(base::SystemClock().WallNow());
  }
  // The hook gets the caller's `config`, not the copy stripped of "pagination".
  if (k.sample_data != nullptr) {
    QV_RETURN_IF_ERROR(k.sample_data(*batch, config, platform));
  }
  return std::move(*batch);
}

base::Error ReadWithClient(
    SnapshotRead& read,
    const std::function<base::Error(HttpClient& client)>& read_with) {
  base::Result<std::unique_ptr<HttpClient>> client = read.adapter.Client();
  if (!client.ok()) return client.error();
  // Declared after `client`, so it is destroyed first and the client still exists when its idle
  // connections are closed.
  struct CloseIdle {
    HttpClient& client;
    ~CloseIdle() { client.CloseIdleConnections(); }
  } close_idle{**client};
  return read_with(**client);
}

base::Error FetchOnce(SnapshotRead& read) {
  return ReadWithClient(read, [&read](HttpClient& client) -> Error {
    if (!read.platform.readers.fetch) return ErrNoReader;
    return read.platform.readers.fetch(read.adapter, read.ctx, client);
  });
}

base::Error PollDatabaseOnce(SnapshotRead& read) {
  if (!read.platform.readers.poll_db) return ErrNoReader;
  return read.platform.readers.poll_db(read.adapter, read.ctx);
}

}  // namespace quorvane::source
