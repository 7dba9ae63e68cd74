/*
 * Builds Options from the settings, connects and runs one trivial statement under the same
 * context; the first step that fails ends the probe with its error.
 */
#include "src/postgres/probe.h"

#include <memory>

#include "src/kind/config.h"
#include "src/postgres/client.h"
#include "src/postgres/options.h"

namespace quorvane::postgres {

base::Error Probe(const base::Context& ctx, const base::json::Value& config,
                  bool destination) {
  QV_ASSIGN_OR_RETURN(
      Options options,
      OptionsFrom(config, kind::String(config, "url"), destination));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Connect(ctx, options));
  return conn->Exec(ctx, "SELECT 1");
}

}  // namespace quorvane::postgres
