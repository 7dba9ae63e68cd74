// Time parsing: default_time, default_time_with_fmt (an alias),
// parse_date.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterTimeParseFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
