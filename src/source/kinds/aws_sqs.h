#pragma once

// The source kind `aws_sqs`: an SQS queue consumer, and the consumer loop
// that `aws_s3` shares.

#include <chrono>

#include "src/kind/probe.h"
#include "src/source/kind.h"

namespace quorvane::source::kinds {

// How the consumer holds a message: the visibility of a receive and of
// every extension, the period of the extensions, the receive's long poll.
inline constexpr std::chrono::seconds kSqsVisibility{120};
inline constexpr std::chrono::seconds kSqsExtendEvery{30};
inline constexpr std::chrono::seconds kSqsWait{20};
inline constexpr int kSqsBatch = 10;

// Static keys must come in pairs; without them the default chain of
// `region` must give credentials. Shared with `aws_s3`.
base::Error PrepareAws(const base::Context& ctx, const model::ConfigMap& config,
                       const Platform& platform);

// Receives from "queue_url" until a step fails or `ctx` ends. Each
// message is handled under its own context while a heartbeat extends its
// visibility every 30 s on the adapter's clock; a failed extension cancels
// the handling. A message is deleted only after its handling succeeded
// (every batch durable) and its heartbeat has ended; a failed handling is
// returned and the message left to come back. `aws_sqs` emits each body
// as one batch tagged "sqs_message_id"; `aws_s3` reads the notice's
// objects (aws_s3.h).
base::Error AwsRun(Adapter& adapter, const base::Context& ctx);

// The read-only check of the queue: GetQueueAttributes of "queue_url"
// (with "sqs_endpoint" for a source), one attempt.
void AwsQueueProbe(const kind::ProbeCall& call);

inline constexpr Kind kAwsSqs{
    .row =
        {
            .type = "aws_sqs",
            .name = "AWS SQS",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "queue_url,region",
            .defaults = {Text("format", "json")},
            .mode = kModeConsume,
        },
    .shared_input = true,
    .prepare = &PrepareAws,
    .run = &AwsRun,
    .probe = &AwsQueueProbe,
};

}  // namespace quorvane::source::kinds
