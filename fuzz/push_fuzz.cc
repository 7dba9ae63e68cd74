// Fuzzes the push decoders: the request-body reader (gzip by header and by
// magic, zstd) and every push kind's decoder, fed through Adapter::HTTP
// with an emit step that keeps nothing.
//
// Byte 0 picks the kind, byte 1 the Content-Encoding and the Fennick
// content type and path; the rest is the body. Checked: no crash, no
// emitted batch above 32 MiB, and a Fennick batch always decodes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/io.h"
#include "src/base/json/parse.h"
#include "src/model/model.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/source/adapter.h"
#include "src/source/push.h"

namespace {

using quorvane::source::Adapter;
using quorvane::source::PushRequest;
using quorvane::source::PushResult;

constexpr const char* kKinds[] = {"splunk_hec",           "heroku_logs",
                                  "http_server",          "cloudflare_logpush",
                                  "aws_kinesis_firehose", "fennick"};
constexpr const char* kEncodings[] = {"", "gzip", "zstd", "identity"};
constexpr const char* kTypes[] = {"", "application/x-protobuf"};
constexpr const char* kPaths[] = {"v1/write/metric", "/v1/write/logging"};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* kind = kKinds[data[0] % std::size(kKinds)];
  const uint8_t mode = data[1];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  Adapter a;
  a.flow.id = "f";
  a.flow.source.type = kind;
  a.flow.source.config = *quorvane::base::json::Parse(R"({"format":"text"})");
  std::vector<quorvane::model::Batch> got;
  a.emit = [&got](const quorvane::base::Context&, quorvane::model::Batch b) {
    got.push_back(std::move(b));
    return quorvane::base::Error();
  };

  quorvane::base::StringReader reader(body);
  PushRequest req;
  req.path = kPaths[(mode >> 3) & 1];
  const char* enc = kEncodings[mode & 3];
  if (*enc != 0) req.headers.emplace_back("Content-Encoding", enc);
  const char* type = kTypes[(mode >> 2) & 1];
  if (*type != 0) req.headers.emplace_back("Content-Type", type);
  req.body = &reader;
  PushResult r = a.HTTP(req);
  (void)r;

  for (const quorvane::model::Batch& b : got) {
    if (b.data.has_value() &&
        b.data->size() > quorvane::source::kMaxPushBytes) {
      Fail("emitted a batch above the bound");
    }
    if (b.format == "protobuf") {
      auto dec = quorvane::point::GetDecoder({quorvane::point::WithDecEncoding(
          quorvane::point::Encoding::kProtobuf)});
      std::vector<quorvane::point::Point> pts;
      if (!dec->Decode(b.data.value_or(""), &pts).ok()) {
        Fail("emitted points do not decode");
      }
    }
  }
  return 0;
}
