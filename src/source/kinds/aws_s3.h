#pragma once

// The source kind `aws_s3`: the S3 objects an SQS queue's notices name,
// read as lines into batches of about 1 MiB.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/aws/client.h"
#include "src/base/io.h"
#include "src/source/kind.h"
#include "src/source/kinds/aws_sqs.h"

namespace quorvane::source::kinds {

// The longest line an object may hold, and the size at which the lines
// gathered so far are emitted.
inline constexpr size_t kS3MaxLine = size_t{1} << 20;
inline constexpr size_t kS3FlushBytes = size_t{1} << 20;

struct S3Record {
  std::string bucket{};
  std::string key{};  // as the notice carries it, URL-encoded
  std::string version{};
};

// The records of one notice, unwrapped from an SNS envelope when the body
// is one; empty with `*test_event` set for the test notice. Errors: a
// notice that is not JSON (32 levels at most) or has members of another
// type, and "S3 通知无 Records".
base::Result<std::vector<S3Record>> S3NoticeRecords(std::string_view body,
                                                    bool* test_event);

// One notice (possibly inside an SNS envelope): the test notice reads
// nothing; otherwise every record's object in order, its key URL-decoded,
// each read as ReadObjectLines reads it. The first failure is returned at
// once, leaving later records unread.
base::Error S3Notification(Adapter& adapter, const base::Context& ctx,
                           const aws::S3Client& s3, std::string_view body);

// Splits `body` (gunzipped first when `gzip`) into lines, each ending in
// one "\n" (a "\r" before it dropped, a last line without one kept), and
// emits them through Raw with `tags` whenever 1 MiB or more has gathered,
// then the rest at the end. A read error, a bad gzip stream or a line over
// kS3MaxLine is returned without emitting what is left.
base::Error ReadObjectLines(Adapter& adapter, const base::Context& ctx,
                            base::Reader& body, bool gzip,
                            const std::map<std::string, std::string>& tags);

inline constexpr Kind kAwsS3{
    .row =
        {
            .type = "aws_s3",
            .name = "AWS S3 + SQS",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "queue_url,region",
            .defaults = {Text("format", "ndjson")},
            .mode = kModeConsume,
        },
    .shared_input = true,
    .prepare = &PrepareAws,
    .run = &AwsRun,
    .probe = &AwsQueueProbe,
};

}  // namespace quorvane::source::kinds
