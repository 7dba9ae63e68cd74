// Built-ins that the delivery side removes from its tables:
// agg_create, agg_metric, cache_get, cache_set, geoip, http_request,
// point_window, window_hit, use.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterHostFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
