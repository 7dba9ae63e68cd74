// Text functions: lowercase, uppercase, trim, replace, match, strfmt,
// strlen, cover.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterTextFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
