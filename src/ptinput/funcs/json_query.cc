// JSON queries and checks: gjson, json_all, load_json, valid_json and
// its alias vaild_json.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterJsonQueryFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
