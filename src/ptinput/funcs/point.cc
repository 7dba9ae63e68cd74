// Point creation and sampling: create_point, sample.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterPointFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
