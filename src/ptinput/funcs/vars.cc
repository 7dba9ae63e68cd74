// Variables, lists, maps and value grouping: append, delete, len,
// value_type, group_between, group_in.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterVarFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
