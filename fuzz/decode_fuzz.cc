// Fuzzes the pooled decoder, the entry every payload goes through.
//
// Byte 0 picks the encoding (bits 0-1: line protocol, protobuf, protobuf
// through the streaming reader, JSON), the precision (bits 2-5, modulo 9,
// automatic detection included) and the option set of a data category
// (bits 6-7); the rest is the payload. The default time is fixed, so a run
// does not depend on the clock.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/point/decode.h"
#include "src/point/option.h"
#include "src/point/point.h"
#include "src/point/settings.h"

namespace {

using quorvane::point::Encoding;
using quorvane::point::Option;
using quorvane::point::Precision;

constexpr int64_t kDefaultTime = 1797510896789123456;

std::vector<Option> CategoryOptions(int n) {
  switch (n) {
    case 1:
      return quorvane::point::DefaultMetricOptions();
    case 2:
      return quorvane::point::DefaultLoggingOptions();
    case 3:
      return quorvane::point::DefaultObjectOptions();
    default:
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

  constexpr Encoding kEncodings[] = {Encoding::kLineProtocol,
                                     Encoding::kProtobuf, Encoding::kProtobuf,
                                     Encoding::kJSON};
  std::vector<Option> opts = CategoryOptions(mode >> 6);
  opts.push_back(quorvane::point::WithPrecision(
      static_cast<Precision>(((mode >> 2) & 15) % 9)));
  opts.push_back(quorvane::point::WithTimestamp(kDefaultTime));

  auto dec = quorvane::point::GetDecoder(
      {quorvane::point::WithDecEncoding(kEncodings[mode & 3]),
       quorvane::point::WithDecStreaming((mode & 3) == 2)});
  std::vector<quorvane::point::Point> pts;
  (void)dec->Decode(payload, &pts, opts);
  return 0;
}
