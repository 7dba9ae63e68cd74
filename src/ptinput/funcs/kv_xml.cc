// Key-value splitting and XML extraction: kv_split, xml.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterKvXmlFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
