#include "src/source/kinds/okta.h"

#include <memory>
#include <utility>

#include "src/base/crypto.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/platform.h"
#include "src/source/sample.h"

namespace quorvane::source::kinds {

base::Error OktaSample(SnapshotRead& read) {
  return ReadWithClient(read, [&read](HttpClient& client) -> base::Error {
    if (!read.platform.readers.fetch_body) return ErrNoReader;
    // The first page as it is: no stored cursor, no next link.
    QV_ASSIGN_OR_RETURN(HttpBody body,
                        read.platform.readers.fetch_body(
                            read.adapter, read.ctx, client,
                            TextValue(read.adapter.flow.source.config, "url")));
    model::Batch b;
    b.format = "json";
    b.category = "logging";
    b.data = std::move(body.body);
    read.keep(std::move(b));
    return base::Error();
  });
}

std::string OktaCursorKey(const model::ConfigMap& config) {
  return "okta:" + base::Sha256Hex(TextValue(config, "url"));
}

}  // namespace quorvane::source::kinds
