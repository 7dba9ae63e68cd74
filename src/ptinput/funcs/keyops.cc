// Key and field operations: add_key, drop_key, rename, set_tag,
// set_measurement, get_key, nullif, cast, pt_name, setopt, drop,
// drop_origin_data, exit.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterKeyFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
