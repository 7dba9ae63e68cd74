/*
 * Runs one consumer loop for two source kinds: it receives queue messages, emits each body or
 * reads the objects its notice names, and then deletes the message. AwsRun starts a Heartbeat
 * thread per message, which keeps extending the visibility under a context shared with the
 * handling. The order is handle, cancel, join, delete, so the thread has ended before its message
 * is removed. PrepareAws checks the credentials with the same preference as ConsumerConfig: static
 * keys first, else the worker's chain.
 */
#include "src/source/kinds/aws_sqs.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "src/aws/client.h"
#include "src/base/clock.h"
#include "src/cloud/platform.h"
#include "src/kind/config.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/kinds/aws_s3.h"
#include "src/source/platform.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrAwsKeys{"AWS 凭证不完整"};
constexpr base::ErrorSentinel ErrAwsChain{"AWS 环境凭证不可用"};
constexpr base::ErrorSentinel ErrNoChain{
    "no default AWS credential chain on this worker"};

// The client settings of the consumer: region, static keys when
// "access_key" is set, else the worker's chain; `endpoint` when not empty.
aws::Config ConsumerConfig(const model::ConfigMap& config,
                           const Platform* platform,
                           std::string_view endpoint) {
  aws::Config c;
  c.region = std::string(TextValue(config, "region"));
  c.endpoint = std::string(endpoint);
  if (const std::string_view key = TextValue(config, "access_key");
      !key.empty()) {
    c.credentials = aws::StaticCredentials(
        {std::string(key), std::string(TextValue(config, "secret_key")),
         std::string(TextValue(config, "session_token"))});
  } else if (platform != nullptr && platform->cloud.aws_credentials) {
    c.credentials = platform->cloud.aws_credentials;
  } else {
    // This function has no error result, so a missing chain is reported only when the client first
    // asks for credentials.
    c.credentials = [](const base::Context&) -> base::Result<aws::Credentials> {
      return ErrNoChain;
    };
  }
  return c;
}

// Extends one message's visibility every 30 s on `clock` until `ctx` ends;
// a failed extension cancels `ctx` and ends the task. Joined by its owner
// before the message is deleted or left.
class Heartbeat {
 public:
  // The thread holds references to `sqs` and `clock` and views of the two strings, so all four
  // must stay alive until Join returns.
  Heartbeat(const aws::SqsClient& sqs, std::string_view queue_url,
            std::string_view receipt_handle, const base::Clock& clock,
            base::Context ctx, base::CancelFunc cancel)
      : thread_([this, &sqs, queue_url, receipt_handle, &clock,
                 ctx = std::move(ctx), cancel = std::move(cancel)] {
          // Sleeping comes first because the receive has just granted 120 s. Extensions then fall
          // due at about 30, 60 and 90 s, each asking for 120 s again, and a cancelled context
          // ends the sleep with an error and so the loop.
          while (clock.Sleep(ctx, kSqsExtendEvery).ok()) {
            base::Error err =
                sqs.ChangeVisibility(ctx, queue_url, receipt_handle,
                                     static_cast<int>(kSqsVisibility.count()));
            if (!err.ok()) {
              // Written before the cancel, read after the join.
              failure_ = std::move(err);
              cancel();
              return;
            }
          }
        }) {}
  // Waits for the task; its failure, if it had one.
  base::Error Join() {
    // Call this exactly once before the object is destroyed: destroying a std::thread that is
    // still joinable terminates the process, and joining it twice throws. The join also makes
    // failure_ readable without a lock.
    thread_.join();
    return std::move(failure_);
  }

 private:
  // Must stay declared before thread_: members are built in order, and the running thread may
  // write here.
  base::Error failure_;
  std::thread thread_;
};

}  // namespace

base::Error PrepareAws(const base::Context& ctx, const model::ConfigMap& config,
                       const Platform& platform) {
  if (!TextValue(config, "access_key").empty()) {
    if (TextValue(config, "secret_key").empty()) return ErrAwsKeys;
  } else if (!platform.cloud.aws ||
             !platform.cloud.aws(ctx, TextValue(config, "region")).ok()) {
    return ErrAwsChain;
  }
  return base::Error();
}

base::Error AwsRun(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  const bool notices = adapter.flow.source.type == kAwsS3.row.type;
  const aws::SqsClient sqs(ConsumerConfig(config, adapter.platform,
                                          TextValue(config, "sqs_endpoint")));
  std::optional<aws::S3Client> s3;
  if (notices) {
    // The queue and the objects can have separate endpoints, so each client gets a config of its
    // own.
    s3.emplace(ConsumerConfig(config, adapter.platform,
                              TextValue(config, "s3_endpoint")),
               kind::Bool(config, "path_style"));
  }
  const base::Clock& clock =
      adapter.clock != nullptr ? *adapter.clock : base::SystemClock();
  const std::string queue_url(TextValue(config, "queue_url"));
  while (!ctx.Done()) {
    QV_ASSIGN_OR_RETURN(
        std::vector<aws::ReceivedMessage> messages,
        sqs.Receive(ctx, {.queue_url = queue_url,
                          .max_messages = kSqsBatch,
                          .visibility_timeout_s =
                              static_cast<int>(kSqsVisibility.count()),
                          .wait_time_s = static_cast<int>(kSqsWait.count())}));
    // Called after every successful receive, even an empty one, so an idle queue still reports
    // ready.
    if (adapter.ready) adapter.ready();
    for (const aws::ReceivedMessage& m : messages) {
      auto [msg_ctx, cancel] = base::WithCancel(ctx);
      Heartbeat heartbeat(sqs, queue_url, m.receipt_handle, clock, msg_ctx,
                          cancel);
      base::Error handled =
          notices ? S3Notification(adapter, msg_ctx, *s3, m.body)
                  : adapter.Raw(msg_ctx, m.body, {{"sqs_message_id", m.id}});
      // The handling has returned by now; cancelling wakes the heartbeat from its sleep, so that
      // Join need not wait out the rest of the 30 s.
      cancel();
      base::Error extension = heartbeat.Join();
      // An extension error counts only when the handling failed too; a message handled with
      // success goes on to the delete.
      if (!handled.ok()) {
        // The cancel of a failed extension is why the handling stopped:
        // the extension's own error says more.
        return extension.ok() ? handled : extension;
      }
      // The delete runs under `ctx`, because msg_ctx has already been cancelled.
      QV_RETURN_IF_ERROR(sqs.Delete(ctx, queue_url, m.receipt_handle));
    }
  }
  return ctx.Err();
}

void AwsQueueProbe(const kind::ProbeCall& call) {
  cloud::ProbeAws(call, /*destination=*/false, cloud::AwsResource::kQueue);
}

}  // namespace quorvane::source::kinds
