// Byte streams a listen source takes from its peers: cut into records
// (lines and octet-counted frames), each record read as syslog (the RFC
// 5424 form by hand and by its pattern, which must agree) and as StatsD. The first input byte picks octet counting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/io.h"
#include "src/source/kinds/statsd.h"
#include "src/source/kinds/syslog.h"
#include "src/source/listen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace quorvane;
  const bool octet = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1,
                               size - 1);
  base::StringReader r(input);
  source::RecordReader reader(r, octet);
  for (;;) {
    base::Result<std::string> record = reader.Next();
    if (!record.ok()) break;
    if (record->size() > source::kMaxRecordBytes) __builtin_trap();
    (void)source::kinds::SyslogPoint(*record, "127.0.0.1:1");
    // The hand matcher of the RFC 5424 form reads what its pattern reads.
    source::kinds::Rfc5424Groups hand{}, pattern{};
    const bool h = source::kinds::MatchRfc5424(*record, &hand);
    if (h != source::kinds::MatchRfc5424Pattern(*record, &pattern) ||
        (h && hand != pattern)) {
      __builtin_trap();
    }
    (void)source::kinds::StatsdPoints(*record);
  }
  return 0;
}
