// Network, URL, user-agent and SQL functions: cidr, url_parse,
// url_decode, user_agent, sql_cover.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterNetFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
