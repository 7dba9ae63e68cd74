#include "src/mongo/probe.h"

#include <chrono>
#include <memory>

#include "src/kind/config.h"
#include "src/mongo/client.h"
#include "src/mongo/options.h"

namespace quorvane::mongo {

base::Error Probe(const base::Context& ctx, const base::json::Value& config,
                  bool destination) {
  QV_ASSIGN_OR_RETURN(
      Options options,
      OptionsFrom(config, kind::String(config, "url"), destination));
  // The client's time-outs come from this context: server selection ends
  // within 5 s.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::Result<std::unique_ptr<Client>> client =
      Client::Connect(limited, options);
  cancel();
  return client.error();
}

}  // namespace quorvane::mongo
