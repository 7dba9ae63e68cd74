#include "src/destination/kinds/influxdb.h"

#include <fmt/format.h>

#include <span>

#include "src/kind/config.h"

namespace quorvane::destination::kinds::influxdb {

// The write target: a database for v1, an organisation and bucket for v2.
base::Error Check(const model::Destination& d) {
  const bool v1 = kind::String(d.config, "api_version", "v2") == "v1";
  static constexpr std::string_view kV1Keys[] = {"database"};
  static constexpr std::string_view kV2Keys[] = {"org", "bucket"};
  for (std::string_view key : v1 ? std::span<const std::string_view>(kV1Keys)
                                 : std::span<const std::string_view>(kV2Keys)) {
    if (kind::String(d.config, key).empty()) {
      return base::Error::New(fmt::format("InfluxDB 缺少 {}", key));
    }
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::influxdb
