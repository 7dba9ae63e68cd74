// Fuzzes the DNS answer reader: every input either fails or gives records
// within the reader's bounds, for each record type we ask for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/protocol/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = quorvane::protocol::dns;
  if (size > dns::kMaxMessageBytes + 16) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint16_t id =
      size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  for (dns::Type type : {dns::Type::kA, dns::Type::kAAAA, dns::Type::kSRV}) {
    const quorvane::base::Result<dns::Answer> a =
        dns::DecodeAnswer(input, id, type);
    if (!a.ok()) continue;
    if (a->addresses.size() + a->srvs.size() > dns::kMaxRecords) std::abort();
    for (const dns::Srv& s : a->srvs) {
      if (s.target.size() > 253) std::abort();
    }
  }
  return 0;
}
