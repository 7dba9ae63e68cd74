// OpenSearch speaks the same bulk protocol.

#include "src/destination/kinds/opensearch.h"

#include "src/destination/kinds/elasticsearch.h"

namespace quorvane::destination::kinds::opensearch {

SendResult Send(const SendCall& call) { return elasticsearch::Send(call); }

}  // namespace quorvane::destination::kinds::opensearch
