#include "src/destination/kinds/kafka.h"

#include "src/base/strings.h"
#include "src/destination/checks.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::kafka {

base::Error Check(const model::Destination& d) {
  for (std::string_view broker :
       base::Split(kind::String(d.config, "brokers"), ',')) {
    if (!HostPort(base::TrimSpace(broker))) {
      return base::Error::New("Kafka brokers 应为逗号分隔的 host:port");
    }
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::kafka
