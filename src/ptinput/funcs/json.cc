// JSON extraction: json.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterJsonFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
