// Time formatting and conversion: datetime, adjust_timezone,
// duration_precision, parse_duration, timestamp.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterTimeFormatFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
