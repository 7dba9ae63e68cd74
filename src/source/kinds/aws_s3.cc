/*
 * Reads the S3 objects that a queue notice names and emits their lines in batches. S3Notification
 * drives the work: S3NoticeRecords unwraps and parses the notice, then the objects are opened one
 * after another and ReadObjectLines streams them through a fixed block into a growing batch. Full
 * batches go to the adapter's Raw, and its error travels straight back up. Success therefore means
 * that the last batch of the last object was accepted, which the queue consumer relies on before
 * it deletes the message.
 */
#include "src/source/kinds/aws_s3.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "src/base/json/find.h"
#include "src/base/json/parse.h"
#include "src/base/url.h"
#include "src/source/adapter.h"
#include "src/transport/decompress.h"

namespace quorvane::source::kinds {
namespace {

using base::json::Value;

constexpr base::ErrorSentinel ErrNoRecords{"S3 通知无 Records"};
constexpr base::ErrorSentinel ErrLineTooLong{"S3 对象的一行超过 1 MiB"};
constexpr std::string_view kTestEvent = "s3:TestEvent";
// What one read of an object asks for.
constexpr size_t kReadBlock = 256 << 10;

// Null or a value that is not a string reads as empty. The view points into the parsed document,
// which must outlive it.
std::string_view StringOf(const Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->string_value())
                                        : std::string_view();
}

// The member `key` of `v` when both are objects, else null.
const Value* Child(const Value* v, std::string_view key) {
  // Passing null through lets ParseNotice chain lookups without testing each step.
  return v != nullptr ? base::json::FindFold(*v, key) : nullptr;
}

// The records of a notice; ok and empty for the test notice. Members of
// another JSON type than expected fail the notice, as a typed decoder
// would.
base::Result<std::vector<S3Record>> ParseNotice(std::string_view text,
                                                bool* test_event) {
  QV_ASSIGN_OR_RETURN(Value doc, base::json::Parse(text, {.max_depth = 32}));
  if (!doc.is_object()) return base::Error::New("S3 通知不是 JSON 对象");
  const Value* event = base::json::FindFold(doc, "Event");
  if (event != nullptr && !event->is_null() && !event->is_string()) {
    return base::Error::New("S3 通知的 Event 不是字符串");
  }
  *test_event = StringOf(event) == kTestEvent;
  std::vector<S3Record> out;
  // The test notice ends here, before its Records are looked at.
  if (*test_event) return out;
  const Value* records = base::json::FindFold(doc, "Records");
  if (records == nullptr || records->is_null()) return out;
  if (!records->is_array()) {
    return base::Error::New("S3 通知的 Records 不是列表");
  }
  for (const Value& r : records->array()) {
    const Value* s3 = Child(&r, "s3");
    const Value* object = Child(s3, "object");
    // A missing bucket, key or version leaves that field empty; the record itself is kept.
    out.push_back({.bucket = std::string(StringOf(Child(Child(s3, "bucket"),
                                                        "name"))),
                   .key = std::string(StringOf(Child(object, "key"))),
                   .version = std::string(StringOf(Child(object, "versionId")))});
  }
  return out;
}

}  // namespace

base::Error ReadObjectLines(Adapter& adapter, const base::Context& ctx,
                            base::Reader& body, bool gzip,
                            const std::map<std::string, std::string>& tags) {
  std::unique_ptr<base::Reader> gunzip;
  // The loop reads through `src` whether or not the input is compressed, while `gunzip` keeps the
  // decompressor alive until the function returns.
  base::Reader* src = &body;
  if (gzip) {
    QV_ASSIGN_OR_RETURN(gunzip, transport::NewGzipReader(body));
    src = gunzip.get();
  }
  std::string batch;
  // `batch` is below the threshold whenever a run of lines is added, and a run is at most one
  // block, so 1,048,576 + 262,144 bytes hold it without a reallocation.
  batch.reserve(kS3FlushBytes + kReadBlock);
  // The line being read when a block ends inside it.
  std::string partial;
  partial.reserve(4096);
  std::vector<char> block(kReadBlock);
  auto flush = [&]() -> base::Error {
    // The full text is moved out and a new buffer reserved before Raw is called, so `batch` starts
    // empty for the next lines.
    std::string full = std::move(batch);
    batch = std::string();
    batch.reserve(kS3FlushBytes + kReadBlock);
    return adapter.Raw(ctx, std::move(full), tags);
  };
  // Adds one whole line (without its "\n") and flushes at the threshold.
  auto add = [&](std::string_view line) -> base::Error {
    // Only one CR is dropped: a line "a\r\r" is stored as "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    batch.append(line);
    batch.push_back('\n');
    return batch.size() < kS3FlushBytes ? base::Error() : flush();
  };
  while (true) {
    QV_ASSIGN_OR_RETURN(size_t n, src->Read(block.data(), block.size()));
    if (n == 0) break;
    std::string_view rest(block.data(), n);
    while (!rest.empty()) {
      // A line carried over from an earlier block has to be finished before the run scan below,
      // which assumes that `rest` begins at a line start.
      if (!partial.empty()) {
        const void* lf = std::memchr(rest.data(), '\n', rest.size());
        const size_t len = lf == nullptr
                               ? rest.size()
                               : static_cast<const char*>(lf) - rest.data();
        // Checking before the append keeps `partial` within the limit: with 1,000,000 bytes
        // carried over, 48,576 more are accepted and 48,577 are refused. A trailing CR counts
        // towards the length.
        if (partial.size() + len > kS3MaxLine) return ErrLineTooLong;
        partial.append(rest.substr(0, len));
        if (lf == nullptr) break;
        QV_RETURN_IF_ERROR(add(partial));
        partial.clear();
        rest.remove_prefix(len + 1);
        continue;
      }
      // Whole lines without a CR are copied as one run, which ends with
      // the line that crosses the threshold.
      size_t run = 0;
      bool crossed = false;
      const char* lf = nullptr;
      // The scan ends in one of three ways, told apart below by `crossed` and `lf`. For
      // "a\nbb\r\nc" the run covers "a\n" and stops at the CR line; add then stores "bb", and the
      // next round finds no newline and leaves "c" in `partial`.
      while ((lf = static_cast<const char*>(std::memchr(
                  rest.data() + run, '\n', rest.size() - run))) != nullptr) {
        const size_t len = lf - (rest.data() + run);
        if (len > kS3MaxLine) return ErrLineTooLong;
        if (len > 0 && rest[run + len - 1] == '\r') break;
        run += len + 1;
        // Stopping at the line that crosses the threshold keeps a batch from exceeding it by more
        // than that one line.
        if (batch.size() + run >= kS3FlushBytes) {
          crossed = true;
          break;
        }
      }
      batch.append(rest.data(), run);
      rest.remove_prefix(run);
      if (crossed) {
        QV_RETURN_IF_ERROR(flush());
      } else if (lf == nullptr) {
        if (rest.size() > kS3MaxLine) return ErrLineTooLong;
        partial.append(rest);
        break;
      } else {
        const size_t len = lf - rest.data();  // a line ending in CR LF
        QV_RETURN_IF_ERROR(add(rest.substr(0, len)));
        rest.remove_prefix(len + 1);
      }
    }
  }
  // A last line without a newline gets one from add, which may also flush; hence the test for an
  // empty batch that follows.
  if (!partial.empty()) QV_RETURN_IF_ERROR(add(partial));
  if (batch.empty()) return base::Error();
  return adapter.Raw(ctx, std::move(batch), tags);
}

base::Result<std::vector<S3Record>> S3NoticeRecords(std::string_view body,
                                                    bool* test_event) {
  std::string_view notice = body;
  // An SNS envelope carries the notice as its Message text.
  base::Result<Value> envelope = base::json::Parse(body, {.max_depth = 32});
  // A body that fails to parse here is not an error yet: it goes on as the notice itself, and
  // ParseNotice reports the problem.
  if (envelope.ok() && envelope->is_object()) {
    if (std::string_view m =
            StringOf(base::json::FindFold(*envelope, "Message"));
        !m.empty()) {
      // This view points into `envelope`, which stays alive until the inner parse is done.
      notice = m;
    }
  }
  *test_event = false;
  QV_ASSIGN_OR_RETURN(std::vector<S3Record> records,
                      ParseNotice(notice, test_event));
  // A notice that names nothing is an error, so the consumer does not take the message as handled
  // and delete it.
  if (!*test_event && records.empty()) return ErrNoRecords;
  return records;
}

base::Error S3Notification(Adapter& adapter, const base::Context& ctx,
                           const aws::S3Client& s3, std::string_view body) {
  bool test_event = false;
  QV_ASSIGN_OR_RETURN(std::vector<S3Record> records,
                      S3NoticeRecords(body, &test_event));
  // A failure at a later object does not undo what earlier ones emitted, so a message that comes
  // back emits those lines again.
  for (const S3Record& r : records) {
    // The decoded key is used for opening the object, for the suffix test and for the "s3_key"
    // tag.
    QV_ASSIGN_OR_RETURN(std::string key, base::QueryUnescape(r.key));
    QV_ASSIGN_OR_RETURN(std::unique_ptr<aws::ObjectReader> object,
                        s3.Open(ctx, r.bucket, key, r.version));
    const bool gzip =
        key.ends_with(".gz") || object->content_encoding() == "gzip";
    QV_RETURN_IF_ERROR(ReadObjectLines(adapter, ctx, *object, gzip,
                                       {{"s3_bucket", r.bucket},
                                        {"s3_key", key}}));
  }
  return base::Error();
}

}  // namespace quorvane::source::kinds
